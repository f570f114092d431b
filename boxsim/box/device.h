// A fake end device: the device API of one device, served over mutual TLS.
//
// The device issues tokens through localdevice.PermissionManager/
// RequestAuthToken and shows notifications through
// localdevice.NotificationService/Notify.  Every call is recorded so that a
// test can check what arrived and over which connection.
//
//   auto dev = boxsim::FakeDevice::Start(boxsim::DeviceOptions::For(pki));
//   ... run a client against (*dev)->address() ...
//   EXPECT_EQ((*dev)->notifications().size(), 1);
//
// The TLS layer admits only clients whose certificate chains to the box CA.
// A token request is then granted when its box_cert equals the expected box
// certificate file byte for byte, its app_cert equals the expected
// application certificate file (any, when none is expected), the first
// certificate of app_cert chains to the box CA as a TLS client certificate,
// and its signature verifies, with the public key of that certificate, over
// the UTF-8 value of its last subject serialNumber attribute (empty when
// none).  Otherwise it is refused with PERMISSION_DENIED.  Notify is granted
// only with call metadata "raz_dapi_auth_token" naming a token that this
// device issued and whose deadline has not passed, on any connection;
// otherwise UNAUTHENTICATED.
//
// A device may instead serve on a DeviceHub (device_hub.h) that it shares
// with others: it then listens on a port of its own without a TLS context
// of its own, and behaves the same, its peers those of its clients.
//
// All methods are thread-safe.

#ifndef ZOZURID_BOXSIM_BOX_DEVICE_H_
#define ZOZURID_BOXSIM_BOX_DEVICE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "boxsim/box/device_hub.h"
#include "boxsim/box/pki.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/journal/call_sink.h"
#include "google/protobuf/descriptor.h"

namespace boxsim {

struct Notification;

// The device API's methods that a FakeDevice serves and journals (transport
// "device"): localdevice.PermissionManager/RequestAuthToken and
// localdevice.NotificationService/Notify.
const std::vector<const google::protobuf::MethodDescriptor*>& DeviceApiMethods();

struct DeviceOptions {
  std::string server_cert_pem;  // the device's TLS certificate
  std::string server_key_pem;
  std::string client_ca_pem;    // client certificates must chain to these
  std::string expected_box_crt;  // token requests must carry these bytes
  std::string expected_app_crt;  // empty: any that chains to client_ca_pem
  std::string listen_host = "127.0.0.1";  // or "::1"
  std::chrono::system_clock::duration token_lifetime = std::chrono::minutes(5);
  // Called with every delivered notification, after it has been recorded
  // and before Notify answers; on a gRPC thread, never under a lock of the
  // device.
  std::function<void(const Notification&)> on_notify;
  // Where every call reports itself once it is answered (method, status,
  // request and reply as the journal shows them; transport "device", with
  // `uid` and `device_id` below); on a gRPC thread, never under a lock of
  // the device.  Nowhere when null.
  std::shared_ptr<CallSink> sink;
  std::string uid;        // the user the device belongs to
  std::string device_id;  // the device's id

  // A device with pki.device as its certificate that trusts and expects the
  // credentials of `pki`.
  static DeviceOptions For(const Pki& pki);
};

// Misbehaviour on demand.  The default is a well-behaved device.
struct DeviceFaults {
  std::optional<absl::Status> refuse_token;   // answer token calls with this
  std::optional<absl::Status> refuse_notify;  // answer valid Notify calls with this
  std::optional<std::string> token_text;      // issue exactly this token text
  bool omit_deadline = false;                 // token reply without deadline
  bool stall_token = false;   // RequestAuthToken never answers (until
                              // cancelled/shutdown)
  bool stall_notify = false;  // valid Notify calls never answer (likewise)
};

// One granted token call.
struct TokenGrant {
  std::string token;
  std::string peer;  // gRPC peer of the call, e.g. "ipv4:127.0.0.1:40000"
};

// One delivered notification.
struct Notification {
  std::string title;
  std::string body;
  bool has_deeplink = false;
  std::string deeplink;
  std::string token;        // the token presented
  std::string token_peer;   // peer of the call that obtained the token
  std::string notify_peer;  // peer of the Notify call
};

class FakeDevice {
 public:
  // Starts serving on `options.listen_host`, port chosen by the system.
  static absl::StatusOr<std::unique_ptr<FakeDevice>> Start(
      DeviceOptions options, DeviceFaults faults = {});
  // Starts serving on a port of its own of `hub`, which presents its own
  // certificate and checks client certificates against its own CA: the
  // options' server certificate, key and listen_host are not used.
  static absl::StatusOr<std::unique_ptr<FakeDevice>> StartOn(
      const std::shared_ptr<DeviceHub>& hub, DeviceOptions options, DeviceFaults faults = {});

  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;
  ~FakeDevice();  // Shutdown()

  // "127.0.0.1:port" or "[::1]:port": where clients dial it.
  const std::string& address() const;

  void SetFaults(DeviceFaults faults);

  // Stops serving; stalled calls are released first.  Idempotent.
  void Shutdown();

  // What happened so far, in call order.
  int token_calls() const;   // every RequestAuthToken call, granted or not
  int notify_calls() const;  // every Notify call, granted or not
  std::vector<TokenGrant> grants() const;
  std::vector<Notification> notifications() const;
  // Status of each refused call, e.g. "Notify: UNAUTHENTICATED: ...".
  std::vector<std::string> refusals() const;

  struct Impl;

 private:
  explicit FakeDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A loopback TCP port that this process holds without serving anything
// there, so that no other server can take it while it is held.
class HeldPort {
 public:
  enum class Mode {
    // Bound but not listening: every connection is refused at once.
    kRefusing,
    // Listening but never accepting: the kernel completes each TCP
    // handshake, and nobody ever reads or writes.  Clients hang in their TLS
    // handshake until they give up.
    kSilent,
  };

  static absl::StatusOr<std::unique_ptr<HeldPort>> Start(Mode mode);

  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort();  // releases the port and drops every waiting connection

  const std::string& address() const { return address_; }  // "127.0.0.1:port"

 private:
  HeldPort(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_;
  std::string address_;
};

// Returns "127.0.0.1:port" for a loopback port where nothing listens (it was
// free a moment ago).
absl::StatusOr<std::string> UnusedLoopbackAddress();

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_DEVICE_H_
