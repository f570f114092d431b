#include "call_registry.h"

#include <vector>

#include "grpcpp/client_context.h"
#include "grpcpp/support/interceptor.h"

namespace zozurid::sdk::internal {
namespace {

using grpc::experimental::InterceptionHookPoints;

// One per call. Records the call when it sends its initial metadata (its
// first step, by which time its context holds the core call); a call that
// the registry refuses is answered here, hijacked, and never sent.
class Tracker final : public grpc::experimental::Interceptor {
 public:
  Tracker(grpc::experimental::ClientRpcInfo* info, std::shared_ptr<CallRegistry> registry)
      : info_(info), registry_(std::move(registry)) {}

  // The interceptor lives as long as the call's context.
  ~Tracker() override {
    if (call_ != nullptr) registry_->Remove(call_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    bool hijack = false;
    if (methods->QueryInterceptionHookPoint(
            InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      grpc_call* call = info_->client_context()->c_call();
      if (registry_->Add(call)) {
        call_ = call;
      } else {
        refused_ = hijack = true;
      }
    }
    if (refused_) {
      // The hijacked call's receiving steps come back here, in this batch
      // (a unary call) or in later ones (a stream).
      if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_RECV_MESSAGE)) {
        methods->FailHijackedRecvMessage();
      }
      if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_RECV_STATUS)) {
        *methods->GetRecvStatus() =
            grpc::Status(grpc::StatusCode::CANCELLED, kConnectionClosed);
      }
    }
    if (hijack) {
      methods->Hijack();
    } else {
      methods->Proceed();
    }
  }

 private:
  grpc::experimental::ClientRpcInfo* info_;
  std::shared_ptr<CallRegistry> registry_;
  grpc_call* call_ = nullptr;  // recorded in the registry
  bool refused_ = false;
};

class TrackerFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TrackerFactory(std::shared_ptr<CallRegistry> registry)
      : registry_(std::move(registry)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new Tracker(info, registry_);
  }

 private:
  std::shared_ptr<CallRegistry> registry_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
CallRegistry::Interceptors(std::shared_ptr<CallRegistry> registry) {
  return std::make_unique<TrackerFactory>(std::move(registry));
}

bool CallRegistry::Add(grpc_call* call) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  if (call == nullptr) return true;  // not started: nothing to end
  // The hold keeps the core call alive after its context has let go of it,
  // so that Close never cancels a call that is already freed.
  grpc_call_ref(call);
  calls_.insert(call);
  return true;
}

void CallRegistry::Remove(grpc_call* call) {
  std::lock_guard<std::mutex> lock(mu_);
  if (calls_.erase(call) > 0) grpc_call_unref(call);
}

void CallRegistry::Close() {
  std::vector<grpc_call*> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (grpc_call* call : calls_) {
      grpc_call_ref(call);
      calls.push_back(call);
    }
  }
  // Cancelling completes the calls' pending steps, which may end a call and
  // destroy its context (and so call Remove) on this thread: not under mu_.
  for (grpc_call* call : calls) {
    grpc_call_cancel_with_status(call, GRPC_STATUS_CANCELLED, kConnectionClosed, nullptr);
    grpc_call_unref(call);
  }
}

}  // namespace zozurid::sdk::internal
