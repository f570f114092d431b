// A whole fake box built from a registry: a throwaway PKI whose three
// credential files it writes, the API gateway listing the registry's users
// and end devices (and answering the registry's stubs, under the access
// policy of its "app" permissions and user roles), and one device API per
// device that serves one, each with the registry's faults.
//
//   auto registry = boxsim::LoadRegistry("registry.json");
//   boxsim::EmulatorOptions o;
//   o.certs_dir = "/vuzuzi/run/certs";
//   o.socket_path = "/vuzuzi/run/sys/raz-apis.socket";
//   o.on_notify = [](const boxsim::Delivery& d) { puts(DeliveryLine(d).c_str()); };
//   auto box = boxsim::Emulator::Start(*registry, o);
//
// Each device API listens on its own port of 127.0.0.1 with mutual TLS,
// under the box's device certificate (of the box CA, for 127.0.0.1 and
// localhost); the gateway reports it as device_api_url
// "https://127.0.0.1:PORT".  The device APIs serve on a hub (device_hub.h):
// one TLS server for them all, the box's own or one shared with other
// boxes.
//
// Behind a proxy (EmulatorOptions::proxy), the application never reaches
// a device of the target: a device listing that the target answers passes
// back with each device that has a device API pointed at one of the box's
// own.  A device of the listing that the box does not have yet becomes one
// of its devices as at run time (AddDevice; its user too, as a user of
// role "user", when the box has none of that uid), with the listing's id,
// names and flags and a device API of its own when the listed one has
// one; a device the box has already (of the registry, say) is listed with
// the box's device API, or with none when it has none.  A reset forgets
// them: the next listing makes them again.
//
// Boxes of one emulator share their credentials (boxes.h): a box started
// with EmulatorOptions::credentials makes none of its own, and writes no
// files without a certs_dir.

#ifndef ZOZURID_BOXSIM_BOX_EMULATOR_H_
#define ZOZURID_BOXSIM_BOX_EMULATOR_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "boxsim/base/sync.h"
#include "boxsim/box/device.h"
#include "boxsim/box/device_hub.h"
#include "boxsim/box/gateway.h"
#include "boxsim/box/pki.h"
#include "boxsim/box/registry.h"
#include "boxsim/box/state.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/capture.h"
#include "boxsim/stubs/table.h"
#include "google/protobuf/message.h"

namespace boxsim {

// One readable line without line feed:
//   notification on alice-phone ("Alice's phone", user alice):
//   title "Hi", body "Dinner at 7", link "zirozozad://m/42"
// (on one line; "no link" when none was sent).
std::string DeliveryLine(const Delivery& d);

// One compact JSON object without line feed: "time" (UTC, RFC 3339 with
// milliseconds), "uid", "deviceId", "title", "body", and "deeplinkUrl" only
// when the notification carried a link.
std::string DeliveryJson(const Delivery& d);

// The credentials a box serves with: the box CA, the application's
// certificate and key, the gateway's server certificate (for "localhost")
// and the one server certificate of every device API (for 127.0.0.1 and
// localhost), all of the box CA.
struct BoxCredentials {
  Authority ca;
  CertKey app;
  CertKey gateway;
  CertKey device;

  // A fresh set: a new box CA, and every key of `key_type`; the
  // application certificate's subject serialNumber is `app_serial`.
  static absl::StatusOr<std::shared_ptr<const BoxCredentials>> Make(KeyType key_type,
                                                                    const std::string& app_serial);
};

struct EmulatorOptions {
  // box.crt, app.crt and app.key go here; empty: no files are written.
  std::filesystem::path certs_dir;
  // The gateway's Unix socket (mutual TLS); empty: none.  The gateway
  // needs this or tcp_address.
  std::string socket_path;
  std::string tcp_address;          // also plain TCP here ("host:port"); empty: none
  // The credentials to serve with, shared with other boxes; null: a fresh
  // set of the box's own, made with key_type and app_serial.
  std::shared_ptr<const BoxCredentials> credentials;
  // Where the device APIs serve, shared with other boxes of the same
  // credentials (its certificate their device certificate); null: a hub of
  // the box's own.
  std::shared_ptr<DeviceHub> device_hub;
  KeyType key_type = KeyType::kEd25519;  // every key: CA, servers, application
  std::string app_serial = "ZRZ-APP-0001";  // application's subject serialNumber
  std::function<void(const Delivery&)> on_notify;     // on a gRPC thread
  std::function<void(const std::string&)> on_change;  // gateway changes
  std::function<void(const GatewayCall&)> on_call;    // every call, once done
  size_t journal_size = BoxState::kDefaultJournal;    // calls the journal keeps
  // Where gateway calls that no stub answers go (proxy.h), and what is told
  // of each answer from there; no proxy when null.  The devices that a
  // listing of the proxy's target names are emulated by the box (see
  // Emulator), and each is told to on_proxied_device as the target listed
  // it (device_api: whether it has a device API; no device_api_url), each
  // time a listing names it, on a gRPC thread.
  std::shared_ptr<ProxyTarget> proxy;
  std::function<void(const ProxiedAnswer&)> on_proxied;
  std::function<void(const DeviceState&)> on_proxied_device;
  // The seed of the box's draws (stubs/draw.h, table.h); none: a random one.
  std::optional<uint64_t> seed;
};

// A change to one device while the box runs; what is not given stays.
struct DeviceChange {
  std::optional<bool> online;          // how ListEndDevices reports it
  std::optional<RegistryFault> fault;  // the fault in force (none: behaves)
};

// What became of one registry device.
struct EmulatedDevice {
  std::string uid;
  RegistryDevice entry;
  std::string device_api_url;  // as the gateway lists it; empty when none
  FakeDevice* api = nullptr;   // the device API, when one serves
};

class Emulator {
 public:
  static absl::StatusOr<std::unique_ptr<Emulator>> Start(const Registry& registry,
                                                         EmulatorOptions options);

  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;
  ~Emulator();  // Shutdown()

  void Shutdown();  // idempotent

  // The users, devices, deliveries and gateway calls, as they are now.
  BoxState& state() { return *state_; }

  // The stubs the gateway answers with; they may change while it runs.
  StubTable& stubs() { return *stubs_; }

  // Changes a device of the running box and returns its new state.  A
  // fault takes effect on the device API at once, for calls that arrive
  // from then on; "offline" and "hang connect" make the gateway list the
  // device at an address where nothing listens or answers, and clearing
  // them lists its device API again.  NOT_FOUND for an unknown (or removed)
  // device; FAILED_PRECONDITION for a fault on a device without a device API.
  absl::StatusOr<DeviceState> ChangeDevice(const std::string& uid, const std::string& id,
                                           const DeviceChange& change);

  // The app's permissions (registry.h's "app") from now on: the access
  // policy judges calls by them, and the state shows them.
  void SetAppPermissions(std::vector<std::string> permissions);

  // Adds a user in the registry's form with its devices, each device that
  // serves one with a device API of its own, as the registry's users get
  // them.  ALREADY_EXISTS when the uid is taken; nothing changes on failure.
  absl::Status AddUser(const RegistryUser& user);

  // Adds a device in the registry's form to the user `uid`, with a device
  // API when it serves one.  NOT_FOUND for an unknown user, ALREADY_EXISTS
  // when the user has a device of that id; nothing changes on failure.
  absl::StatusOr<DeviceState> AddDevice(const std::string& uid, const RegistryDevice& device);

  // Removes the device `id` of the user `uid`, or the user with its
  // devices; NOT_FOUND naming what is missing.  A device added at run time
  // stops its device API at once (its port refuses, its descriptors go),
  // as it does when the gateway's RemoveEndDevice or UserManager's
  // DeleteUser removes it; a registry device keeps its device API for the
  // reset that brings it back.
  absl::Status RemoveDevice(const std::string& uid, const std::string& id);
  absl::Status DeleteUser(const std::string& uid);

  // Puts the box back as its registry describes it: the stubs (added ones
  // gone, deleted ones back, counters at zero), every user (created and
  // deleted ones, roles, profiles), every device (online state, fault,
  // remark name, removals; users and devices added at run time gone), the
  // app's permissions, an empty journal and no deliveries, every
  // scenario in "Started", every stream held open ended (CANCELLED).
  absl::Status Reset();

  // Serves `registry` from now on: its users, devices (each with a new
  // device API), app permissions and stubs; stubs added at run time, the
  // journal and the deliveries stay.  On failure (a device API that cannot
  // start) the box goes on exactly as it was.
  absl::Status Reload(const Registry& registry);

  // The box as it is now, as a registry that loads again as the same box
  // (export.h).
  std::string ExportRegistry();

  FakeGateway& gateway() { return *gateway_; }
  const FakeGateway& gateway() const { return *gateway_; }
  const std::vector<EmulatedDevice>& devices() const { return devices_; }
  const std::shared_ptr<const BoxCredentials>& credentials() const { return credentials_; }
  const std::string& app_cert_pem() const { return credentials_->app.cert_pem; }
  const std::string& box_cert_pem() const { return credentials_->ca.cert_pem(); }

 private:
  // How one device with a device API can be reached.
  struct Endpoint {
    FakeDevice* api = nullptr;
    std::unique_ptr<HeldPort> refusing;  // made when first needed
    std::unique_ptr<HeldPort> silent;
  };

  // The device APIs of one registry's devices, and how the gateway lists
  // each device.
  struct Devices {
    std::map<std::pair<std::string, std::string>, Endpoint> endpoints;  // by uid, id
    std::vector<std::unique_ptr<FakeDevice>> apis;
    std::vector<EmulatedDevice> devices;
    std::vector<DeviceState> listed;
  };

  Emulator() = default;

  // Judges calls by the app's `permissions` from now on, and shows them;
  // under endpoints_mu_.
  void GrantLocked(std::vector<std::string> permissions) ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoints_mu_);

  // AddDevice for a user that exists, under endpoints_mu_.
  absl::StatusOr<DeviceState> AddDeviceLocked(const std::string& uid,
                                              const RegistryDevice& device)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoints_mu_);

  // A reply of the proxy's target to `request` as it passes back: for a
  // device listing, the listing pointed at the box's devices (made first,
  // where the box has none); nullopt for any other.  An error when the
  // listing does not decode or a device cannot be made.
  absl::StatusOr<std::optional<std::string>> EmulateListed(
      const google::protobuf::Message& request, const std::string& reply);

  // Starts the device APIs of `registry`'s devices with the box's PKI and
  // options.  Changes nothing of the box: on failure, whatever it started
  // stops again.
  absl::StatusOr<Devices> BuildDevices(const Registry& registry) const;
  // The registry's users, as the box starts with them.
  std::vector<UserInfo> Users() const;

  // Keeps the device APIs of `built`, devices added at run time, in
  // endpoints_ (shelving the registry's endpoints of the same uid and id);
  // under endpoints_mu_.
  void KeepAddedLocked(Devices& built) ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoints_mu_);
  // Forgets the devices added at run time and puts back the registry's
  // endpoints they stood in for; returns their device APIs, for the caller
  // to shut down once the gateway no longer lists them.  Under
  // endpoints_mu_.
  std::vector<std::unique_ptr<FakeDevice>> DropAddedLocked()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoints_mu_);
  // Forgets the devices added at run time that the state no longer has
  // (removed, or their user deleted) and returns their device APIs, for
  // the caller to shut down outside the lock.  Under endpoints_mu_.
  std::vector<std::unique_ptr<FakeDevice>> ReleaseRemovedLocked()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoints_mu_);
  // Takes the device API `api` out of added_apis_; null when it is not
  // there.  Under endpoints_mu_.
  std::unique_ptr<FakeDevice> TakeAddedLocked(const FakeDevice* api)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpoints_mu_);
  // ReleaseRemovedLocked under the lock, then shuts them down.
  void ReleaseRemoved() ABSL_LOCKS_EXCLUDED(endpoints_mu_);

  // Applies `fault` to the endpoint and returns the device API URL that the
  // gateway lists with it.
  static absl::StatusOr<std::string> ApplyFault(Endpoint& endpoint, const RegistryFault& fault);

  std::shared_ptr<BoxState> state_;
  std::shared_ptr<StubTable> stubs_ = std::make_shared<StubTable>();
  Mutex endpoints_mu_;  // serialises device changes
  // By uid, id.
  std::map<std::pair<std::string, std::string>, Endpoint> endpoints_ ABSL_GUARDED_BY(endpoints_mu_);
  std::shared_ptr<const BoxCredentials> credentials_;
  std::shared_ptr<DeviceHub> hub_;
  EmulatorOptions options_;
  Registry registry_;
  std::unique_ptr<FakeGateway> gateway_;
  std::vector<std::unique_ptr<FakeDevice>> apis_;
  std::vector<EmulatedDevice> devices_;
  // Of devices added at run time: their device APIs, and the registry's
  // endpoints that an added device of the same uid and id stands in for.
  std::vector<std::unique_ptr<FakeDevice>> added_apis_ ABSL_GUARDED_BY(endpoints_mu_);
  std::vector<std::pair<std::string, std::string>> added_endpoints_
      ABSL_GUARDED_BY(endpoints_mu_);
  std::map<std::pair<std::string, std::string>, Endpoint> shelved_ ABSL_GUARDED_BY(endpoints_mu_);
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_EMULATOR_H_
