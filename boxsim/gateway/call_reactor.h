// One call to the gateway, from its first byte to its status: the reactor
// that gRPC drives, and what the service's calls share.
//
// The reactor reads the call's requests, decodes them, reports the call in
// flight to the sink, asks the access annotation, and hands the call to
// one answer path (CallAnswer): a stub's (stub_answer.h, with its stream
// held open after its replies: held_replies.h), the proxy's
// (proxy_answer.h) or the built-in service's (built_in_answer.h).  However
// the call ends, End reports it once to the sink and sends its status; the
// reactor and its answer go when gRPC calls OnDone.
//
// Internal to the gateway folder: service.h is its face.

#ifndef ZOZURID_BOXSIM_GATEWAY_CALL_REACTOR_H_
#define ZOZURID_BOXSIM_GATEWAY_CALL_REACTOR_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "boxsim/base/sync.h"
#include "boxsim/gateway/access.h"
#include "boxsim/gateway/held.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/gateway/service.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/journal/call_sink.h"
#include "boxsim/stubs/table.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"

namespace boxsim {

class CallReactor;

// What the calls of one service share: the options it was made with, and
// the calls in flight.
struct GatewayService::Shared {
  std::shared_ptr<StubTable> stubs;
  Mutex policy_mu;  // over policy, which a registry read again replaces
  std::shared_ptr<const AccessPolicy> policy ABSL_GUARDED_BY(policy_mu);
  BuiltInService* built_in;

  std::shared_ptr<const AccessPolicy> Policy() {
    MutexLock lock(&policy_mu);
    return policy;
  }
  std::shared_ptr<CallSink> sink;
  std::shared_ptr<HeldStreams> held;
  std::shared_ptr<ProxyTarget> proxy;
  std::function<void(const ProxiedAnswer&)> on_proxied;
  RewriteProxied rewrite_proxied;
  std::atomic<bool> stopping{false};
  std::atomic<bool> interrupted{false};
  // The gateway is down but keeps its connections: every new call ends at
  // once with UNAVAILABLE, journaled nowhere, as if it never came in.
  std::atomic<bool> down{false};
  // The calls not done yet, for Interrupt; taken before a call's own locks.
  Mutex calls_mu;
  std::set<CallReactor*> calls ABSL_GUARDED_BY(calls_mu);
  std::atomic<int> in_flight{0};
  CondVar idle;  // in_flight became 0; with calls_mu

  // How a call that ended early ended: by the server's own shutdown, or by
  // its client (CallReactor::Gone tells its deadline apart).
  absl::Status Gone() const {
    if (interrupted) return absl::UnavailableError("the gateway went down (outage)");
    return absl::CancelledError(stopping ? "the emulator shut down" : "the client went away");
  }
};

// One way of answering a call, chosen once its request is judged.  It
// writes its replies through the reactor (CallReactor::Write) and ends the
// call (CallReactor::End) exactly once.
class CallAnswer {
 public:
  virtual ~CallAnswer() = default;
  // Begins the answer; on the thread that read the call's last request.
  virtual void Start() = 0;
  // A reply that the answer wrote has gone (`ok`) or could not.
  virtual void OnWriteDone(bool ok) = 0;
  // The client cancelled or its deadline passed, the server shuts down, or
  // the gateway goes down: what waits ends now.  On any thread, at any
  // time after Start began (also before it returns), and perhaps twice.
  virtual void Cancel() = 0;
  // gRPC is done with the call: nothing may reach the answer from now on.
  virtual void OnDone() {}
};

class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(std::shared_ptr<GatewayService::Shared> shared,
              grpc::GenericCallbackServerContext* ctx);

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  // The gateway goes down (GatewayService::Interrupt): what waits ends now,
  // as for a cancel (Gone() tells the outage from it).
  void Interrupt() { OnCancel(); }

  // For the answer paths.
  GatewayService::Shared& shared() { return *shared_; }
  // A handle that keeps the shared state for as long as it is held (by a
  // thread that may outlive the call).
  std::shared_ptr<GatewayService::Shared> shared_owner() const { return shared_; }
  grpc::GenericCallbackServerContext& context() { return *ctx_; }
  const google::protobuf::MethodDescriptor& method() const { return *method_; }
  // The first request, decoded; every request as it arrived.
  const google::protobuf::Message& request() const { return *request_; }
  const std::vector<std::string>& requests() const { return requests_; }
  const Metadata& metadata() const { return metadata_; }
  // The journal entry as the call goes.  Its answer path alone changes it,
  // on one thread at a time (a stream held open under its own lock).
  GatewayCall& record() { return record_; }
  // Sends one reply; OnWriteDone of the answer follows.
  void Write(const grpc::ByteBuffer* reply) { StartWrite(reply); }
  // Ends the call with `status`: journals it done, then sends the status.
  void End(const absl::Status& status);
  // How a call that ended early ended: by the server's shutdown, by its
  // client's deadline, or by its client.
  absl::Status Gone() const;

 private:
  // Answers the call once its requests have arrived, by the steps that
  // service.h lists after the first (the constructor ends the call of an
  // unknown method): a step that ends or answers the call is the last.
  void Answer();
  // Decodes every request for the journal and keeps the first, the one
  // that stubs and the access annotation judge; false, with the call ended
  // (INVALID_ARGUMENT), when one does not decode.
  bool DecodeRequests();
  // Tells the sink of the call, in flight, and a call sent from the
  // console its place in the journal.
  void JournalInFlight();
  // Journals what the access annotation decides of the call; false, with
  // the call ended by its refusal, when it refuses.
  bool Admitted();
  // Hands the call to `answer`, which answers it from now on.
  void Begin(std::unique_ptr<CallAnswer> answer);

  std::shared_ptr<GatewayService::Shared> shared_;
  grpc::GenericCallbackServerContext* ctx_;
  std::chrono::steady_clock::time_point start_;
  GatewayCall record_;
  const google::protobuf::MethodDescriptor* method_ = nullptr;
  Metadata metadata_;
  std::optional<std::string> caller_;
  grpc::ByteBuffer in_;
  std::vector<std::string> requests_;  // as they arrived
  std::unique_ptr<google::protobuf::Message> request_;  // the first, decoded
  Mutex mu_;  // over the two below
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  std::unique_ptr<CallAnswer> answer_ ABSL_GUARDED_BY(mu_);  // set once, kept until OnDone
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_CALL_REACTOR_H_
