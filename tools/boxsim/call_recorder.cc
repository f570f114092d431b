/*
 * Reports each call a gRPC server answers to a callback. RecordCalls registers a factory, which
 * makes one Recorder per call; that notes time and method at the start and adds the outcome when
 * the status is about to be sent.
 */
#include "boxsim/call_recorder.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/server_interceptor.h>

#include "absl/strings/match.h"

namespace boxsim {

namespace {

using Callback = std::shared_ptr<const std::function<void(const GatewayCall&)>>;

class Recorder final : public grpc::experimental::Interceptor {
 public:
  Recorder(grpc::experimental::ServerRpcInfo* info, Callback on_call)
      : info_(info), on_call_(std::move(on_call)) {
    call_.time = std::chrono::system_clock::now();
    call_.method = info->method();
    // gRPC gives "/a.B/Get"; the journal wants "a.B/Get".
    if (absl::StartsWith(call_.method, "/")) call_.method.erase(0, 1);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    // Intercept runs at several points of a call, but only this one has the final status. The
    // callback runs before Proceed, so a slow one delays the reply, and calls in parallel may
    // enter it at once.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      call_.code = static_cast<absl::StatusCode>(status.error_code());
      call_.message = status.error_message();
      call_.duration = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now() - call_.time);
      std::string peer = info_->server_context()->peer();
      call_.transport = absl::StartsWith(peer, "unix:") ? "unix" : "tcp";
      if (call_.code != absl::StatusCode::kUnimplemented) call_.answered_by = "built-in";
      (*on_call_)(call_);
    }
    // Needed at every hook point, or the call would hang.
    methods->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* info_;
  Callback on_call_;
  GatewayCall call_;
};

class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit Factory(Callback on_call) : on_call_(std::move(on_call)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned object.
    return new Recorder(info, on_call_);
  }

 private:
  Callback on_call_;
};

}  // namespace

void RecordCalls(grpc::ServerBuilder& builder, std::function<void(const GatewayCall&)> on_call) {
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  // The factory and its recorders share one callback, which lives as long as any of them.
  factories.push_back(std::make_unique<Factory>(
      std::make_shared<const std::function<void(const GatewayCall&)>>(std::move(on_call))));
  builder.experimental().SetInterceptorCreators(std::move(factories));
}

}  // namespace boxsim
