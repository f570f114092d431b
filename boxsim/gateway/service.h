// The API gateway's one gRPC service: every method of every gateway schema
// (gateway_schema.h), served generically from the registered descriptors.
//
// A call is answered in this order:
//   1. a method no gateway schema declares: UNIMPLEMENTED;
//   2. a request that does not decode as the method's request type:
//      INVALID_ARGUMENT;
//   3. the method's access annotation (access.h): PERMISSION_DENIED when it
//      refuses the call;
//   4. the first stub that applies (stub_table.h), after its delay, and
//      its stream broken or spaced as it says; RESOURCE_EXHAUSTED instead
//      when a quota of the method or of the stub is spent (quota.h); a
//      stub with "hold" keeps its stream open after its replies (held.h);
//   5. with a proxy (proxy.h), the proxy's target: its answer passes back
//      unchanged as it comes (replies, status, header and trailer; metadata
//      that gRPC cannot send on ends the call with INTERNAL), and the
//      journal says "proxy";
//   6. the built-in answer, when the built-in service serves the method;
//   7. otherwise UNIMPLEMENTED, with a message that names the method and
//      the stub that came closest (or says how to stub it).
// Each call reports itself to the options' sink (journal/call_sink.h): once
// its request has arrived, as a stream held open changes, and, however it
// ends, once when it is done: before its status is sent, so that a caller
// that has its answer finds the call done.

#ifndef ZOZURID_BOXSIM_GATEWAY_SERVICE_H_
#define ZOZURID_BOXSIM_GATEWAY_SERVICE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/generic/async_generic_service.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "boxsim/gateway/access.h"
#include "boxsim/gateway/held.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/journal/call_sink.h"
#include "boxsim/stubs/capture.h"
#include "boxsim/stubs/table.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"

namespace boxsim {

// Answers of the methods the gateway emulates itself.  Answer may block
// (it runs on a thread of its own); `cancelled` says when the call has been
// cancelled by its client or by the server's shutdown.
class BuiltInService {
 public:
  virtual ~BuiltInService() = default;
  virtual bool Serves(const google::protobuf::MethodDescriptor& method) const = 0;
  // `request` and `reply` are the generated messages of the method's types.
  virtual absl::Status Answer(const google::protobuf::MethodDescriptor& method,
                              const google::protobuf::Message& request,
                              google::protobuf::Message* reply,
                              const std::function<bool()>& cancelled) = 0;
};

// The trailing metadata entry that tells a call sent from the console (over
// the server's in-process channel) its id in the journal.
inline constexpr char kJournalIdKey[] = "x-boxsim-journal-id";

// What passes back in place of a reply of the proxy's target
// (GatewayServiceOptions::rewrite_proxied).
using RewriteProxied = std::function<absl::StatusOr<std::optional<std::string>>(
    const google::protobuf::MethodDescriptor& method, const google::protobuf::Message& request,
    const std::string& reply)>;

struct GatewayServiceOptions {
  std::shared_ptr<StubTable> stubs;            // none when null
  std::shared_ptr<const AccessPolicy> policy;  // the default policy when null
  BuiltInService* built_in = nullptr;          // must outlive the service
  // Where each call reports itself (journal/call_sink.h); nowhere when null.
  std::shared_ptr<CallSink> sink;
  // Where calls that no stub answers go; none when null.
  std::shared_ptr<ProxyTarget> proxy;
  // Told of each forwarded call that the target answered and its caller
  // did not give up on, once it is done; on a gRPC thread.
  std::function<void(const ProxiedAnswer&)> on_proxied;
  // Gives the reply to pass back in place of `reply` (encoded), one that
  // the target sent for a call of `method` whose first request is
  // `request`: other bytes, or nullopt to pass it on as it came.  An error
  // ends the call with it, "proxy TARGET: " before its text, and cancels
  // the forwarded call.  On a gRPC thread, before the reply passes back;
  // it may take a moment, not more.  None when null: every reply passes as
  // it came.
  RewriteProxied rewrite_proxied;
  // Where the streams held open are kept (shared by the services of one
  // gateway across its restarts); one of the service's own when null.
  std::shared_ptr<HeldStreams> held;
};

class GatewayService final : public grpc::CallbackGenericService {
 public:
  explicit GatewayService(GatewayServiceOptions options);
  ~GatewayService() override;

  // Calls that end from now on without their answer ended because the
  // server shuts down, not because their client went away.
  void Stopping();

  // The gateway goes down, as one that restarts: every call in flight that
  // waits (a stub's delay, the time between a stream's replies, a
  // forwarded call) ends at once with UNAVAILABLE, and so does every call
  // that would wait from now on.  For the service's last moments before
  // its server shuts down.
  void Interrupt();

  // The calls that have arrived and are not done yet.
  int InFlight() const;
  // While `down`, every new call ends at once with UNAVAILABLE ("the
  // gateway is down (outage)") and is journaled nowhere; the connections
  // stay open.
  void SetDown(bool down);
  // Waits till `deadline` for InFlight() to be 0; false when it was not.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

  // The streams held open by stubs with "hold" (held.h).
  HeldStreams& held();

  // Judges calls that arrive from now on by `policy`.
  void SetPolicy(std::shared_ptr<const AccessPolicy> policy);

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* ctx) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_SERVICE_H_
