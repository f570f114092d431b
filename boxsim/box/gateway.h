// A fake API gateway: every method of every gateway schema, served by
// gateway/service.h with stubs and the access annotations applied, and the
// built-in answers of common.EndDeviceService and of common.UserManager
// (users.h).
//
// It lists and changes the users and end devices of a BoxState, its own
// unless one is given (an ordered list of end devices per uid).  The gateway
// listens on a Unix socket with mutual TLS (server certificate for
// "localhost", client certificates verified against the box CA), on a plain
// TCP address without transport security, or on both.
// Both serve server reflection and health for generic tools (reflection.h),
// which are neither access-checked nor journaled.
//
//   ListEndDevices       the uid's devices in insertion order (an unknown
//                        uid: none)
//   RemoveEndDevice      drops every device of the uid with that unique id;
//                        NOT_FOUND when there is none
//   SetDeviceRemarkName  sets remark_name of every such device; NOT_FOUND
//                        when there is none
//
// Every uid asked for by ListEndDevices is recorded byte for byte.  All
// methods are thread-safe.

#ifndef ZOZURID_BOXSIM_BOX_GATEWAY_H_
#define ZOZURID_BOXSIM_BOX_GATEWAY_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "boxsim/box/pki.h"
#include "boxsim/box/state.h"
#include "boxsim/gateway/access.h"
#include "boxsim/gateway/held.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/gateway/service.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/capture.h"
#include "boxsim/stubs/table.h"
#include "common/end_device.pb.h"

namespace boxsim {

struct GatewayOptions {
  // Unix socket to serve with mutual TLS; empty for none.  Parent
  // directories are created and a stale socket file is replaced; a socket
  // where a server still answers is not (FAILED_PRECONDITION).
  std::string unix_socket_path;
  bool plain_tcp = false;  // also serve without TLS at tcp_address
  // host:port; port 0 picks a free one.  A port in use is an error
  // (UNAVAILABLE), never shared with another server.
  std::string tcp_address = "127.0.0.1:0";

  // Called after each built-in answer that changed something (a device
  // removed or renamed, a user created, deleted or changed), with a line
  // that says what, e.g. `uid "alice": device "tv" removed`.  On a gRPC
  // thread, never under a lock of the gateway.
  std::function<void(const std::string&)> on_change;

  // Stubs that answer before the built-in answers (none when null), and
  // the access policy (no permissions, no users when null).  Every call
  // reports itself to the state's journal (below; BoxState is the calls'
  // sink, journal/call_sink.h).
  std::shared_ptr<StubTable> stubs;
  std::shared_ptr<const AccessPolicy> policy;
  // Where calls that no stub answers go, and what is told of each answer
  // from there (gateway/service.h); no proxy when null.
  std::shared_ptr<ProxyTarget> proxy;
  std::function<void(const ProxiedAnswer&)> on_proxied;
  // What passes back in place of a reply of the target (gateway/service.h);
  // every reply as it came when null.
  RewriteProxied rewrite_proxied;

  // Told when an outage (FakeGateway::Outage) begins and when it ends, on
  // a thread of the gateway's, never under its locks.
  std::function<void(const struct OutageState&)> on_outage;

  // The users and devices to serve and change; empty: a state of its own.
  std::shared_ptr<BoxState> state;

  std::string server_cert_pem;  // for the Unix socket
  std::string server_key_pem;
  std::string client_ca_pem;

  // Socket at `path`, the gateway certificate of `pki`, trusting its box CA.
  static GatewayOptions For(const Pki& pki, std::string path);
};

class FakeGateway {
 public:
  static absl::StatusOr<std::unique_ptr<FakeGateway>> Start(GatewayOptions options);

  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;
  ~FakeGateway();  // Shutdown()

  // "host:port" of the plain TCP listener, with the port it got; empty when
  // there is none.
  const std::string& tcp_address() const;

  // The uid's devices as they are now.
  std::vector<EndDevice> devices(const std::string& uid) const;

  void SetDevices(const std::string& uid, std::vector<EndDevice> devices);
  void AddDevice(const std::string& uid, EndDevice device);

  // Judges calls by `policy` from now on.
  void SetPolicy(std::shared_ptr<const AccessPolicy> policy);

  // ListEndDevices answers `status` while it is not OK.
  void FailListing(absl::Status status);

  // While `stall` is true, ListEndDevices records the uid and then never
  // answers, until the call is cancelled: by the client, or by Shutdown once
  // its grace period is over, as when the gateway dies mid-call.
  void StallListing(bool stall);

  // The calls that have arrived and are not done yet.
  int calls_in_flight() const;

  // The streams held open by stubs with "hold" (gateway/held.h); Shutdown
  // ends them with CANCELLED.
  HeldStreams& held();

  // A channel to this gateway within the process, the same one for every
  // caller while the gateway serves: its calls are answered as any
  // client's are (transport "console" in the journal).  Null while the
  // gateway is down (Outage).
  std::shared_ptr<grpc::Channel> InProcessChannel() const;

  // Takes the gateway down for `length` (1 ms to 10 minutes), as a gateway
  // that restarts: its calls in flight end with UNAVAILABLE, its server
  // shuts down, and while it is down its listeners refuse connections
  // (the Unix socket and the TCP port stay bound to the gateway, unlistened,
  // so that no other server takes them); then it serves again at the same
  // addresses, with the same stubs, state and policy.  During an outage,
  // the outage is moved to end `length` from now.  With
  // `keep_connections`, the server serves on instead and keeps its
  // connections, ending each new call at once with UNAVAILABLE (journaled
  // nowhere) until the outage ends, and calls in flight go on: a client is
  // answered again as soon as it ends, with no reconnect backoff to wait
  // out.
  absl::Status Outage(std::chrono::milliseconds length, bool keep_connections = false);
  // Ends the outage now (no-op without one).
  void EndOutage();
  // The last outage; nullopt when there was none.
  std::optional<OutageState> outage() const;

  // Every uid ListEndDevices was asked for, in call order.
  std::vector<std::string> listed_uids() const;

  void Shutdown();  // idempotent

  struct Impl;

 private:
  explicit FakeGateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An EndDevice with the fields a listing usually carries.
EndDevice MakeEndDevice(std::string unique_id, std::string device_api_url,
                        bool online, std::string name = "");

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_GATEWAY_H_
