/*
 * Runs an emulated box: a gateway that lists users and devices from a registry, and fake device
 * APIs that answer on the listed URLs. `Start` sets up credentials, hub and gateway, then
 * `BuildDevices` turns registry entries into running APIs, endpoints and listings, which go into
 * the `BoxState` shared with the gateway. Devices added later, by hand or from a proxied listing,
 * are tracked apart from the registry's, so that `Reset` can drop them and bring the registry's
 * back, while `Reload` swaps in a new set. `endpoints_mu_` serialises those changes; methods
 * ending in `Locked` expect it held. Device APIs taken out of the tables are handed to the caller,
 * which shuts them down.
 */
#include "boxsim/box/emulator.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "boxsim/base/sync.h"
#include "boxsim/base/text.h"
#include "boxsim/box/export.h"
#include "boxsim/stubs/draw.h"
#include "common/end_device.pb.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

// A delivery without a device name is told by its user alone: "(user 42)" instead of the quoted
// name followed by ", user 42". `has_deeplink` decides the last part, so a link that is present
// but empty is not reported as "no link".
std::string DeliveryLine(const Delivery& d) {
  std::string who = d.device_name.empty()
                        ? absl::StrCat("user ", Printable(d.uid))
                        : absl::StrCat(Quote(d.device_name), ", user ", Printable(d.uid));
  const Notification& n = d.notification;
  return absl::StrCat("notification on ", Printable(d.device_id), " (", who, "): title ",
                      Quote(n.title),
                      ", body ", Quote(n.body), ", ",
                      n.has_deeplink ? absl::StrCat("link ", Quote(n.deeplink)) : "no link");
}

// `deeplinkUrl` is left out when the notification had no link, so a reader can tell that from an
// empty link.
std::string DeliveryJson(const Delivery& d) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto text = [&w](const std::string& s) { WriteJsonString(w, s); };
  w.StartObject();
  w.Key("time");
  // UTC with exactly three fractional digits: 5.04 seconds is written "05.040Z". The fixed width
  // keeps the times in order when sorted as text.
  text(absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::FromChrono(d.time),
                        absl::UTCTimeZone()));
  w.Key("uid");
  text(d.uid);
  w.Key("deviceId");
  text(d.device_id);
  w.Key("title");
  text(d.notification.title);
  w.Key("body");
  text(d.notification.body);
  if (d.notification.has_deeplink) {
    w.Key("deeplinkUrl");
    text(d.notification.deeplink);
  }
  w.EndObject();
  return buf.GetString();
}

namespace {

// Replaces what the file held. The stream is closed before it is tested, because buffered bytes
// may reach the disk only then, and a full disk would otherwise go unnoticed.
absl::Status WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) return absl::InternalError(absl::StrCat("cannot write ", path.string()));
  return absl::OkStatus();
}

// A registry device as the gateway lists it at `device_api_url`, with its
// registry fault.
DeviceState AsListed(const std::string& uid, const RegistryDevice& entry,
                     const std::string& device_api_url) {
  // `device_api_url` is empty for a device without a device API. `name` and `remark_name` are
  // passed on separately here; choosing between them is left to whoever shows them, as
  // `BuildDevices` does for deliveries.
  EndDevice d = MakeEndDevice(entry.id, device_api_url, entry.online, entry.name);
  d.set_remark_name(entry.remark_name);
  d.set_model(entry.model);
  d.set_is_mobile(entry.mobile);
  d.set_is_tv(entry.tv);
  return DeviceState{uid, std::move(d), entry.fault, entry.device_api};
}

// A registry user as UserManager describes it.
UserInfo AsUser(const RegistryUser& entry) {
  UserInfo user;
  user.set_uid(entry.uid);
  user.set_role(entry.admin ? ::cloud::zozurid::apis::common::ROLE_ADMIN
                            : ::cloud::zozurid::apis::common::ROLE_NORMAL);
  user.set_nickname(entry.nickname);
  user.set_avatar(entry.avatar);
  for (const std::string& number : entry.phone_numbers) user.add_phone_number(number);
  user.set_has_app_install_permission(entry.has_app_install_permission);
  return user;
}

// The access policy of the app's `permissions`, judging callers by the
// users of `state` as they are at each call.
std::shared_ptr<const AccessPolicy> MakePolicy(const std::vector<std::string>& permissions,
                                               std::shared_ptr<const BoxState> state) {
  // The permissions are copied into the policy and fixed there, so changing them takes a new
  // policy (`GrantLocked`). A user's role is looked up in the state instead, so a change of role
  // needs none.
  return std::make_shared<const AccessPolicy>(
      std::set<std::string>(permissions.begin(), permissions.end()),
      [state = std::move(state)](const std::string& uid) { return state->Admin(uid); });
}

}  // namespace

// One authority signs all three certificates, so a client that trusts `box.crt` accepts both the
// gateway and the device APIs. The first step that fails ends the work with its status.
absl::StatusOr<std::shared_ptr<const BoxCredentials>> BoxCredentials::Make(
    KeyType key_type, const std::string& app_serial) {
  auto ca = Authority::Create("Zozurid Box CA (emulator)", key_type);
  if (!ca.ok()) return ca.status();
  AppCertOptions app_options;
  app_options.serial_numbers = {app_serial};
  app_options.key_type = key_type;
  auto app = ca->IssueApp(app_options);
  if (!app.ok()) return app.status();
  auto gateway = ca->IssueServer("raz-apis", {{"localhost"}, {}}, key_type);
  if (!gateway.ok()) return gateway.status();
  // One certificate for every device API: each serves the same names, and
  // a key made per device would make a box slow to start (RSA most of all).
  auto device = ca->IssueServer("end device", {{"localhost"}, {"127.0.0.1"}}, key_type);
  if (!device.ok()) return device.status();
  return std::make_shared<const BoxCredentials>(
      BoxCredentials{*std::move(ca), *std::move(app), *std::move(gateway), *std::move(device)});
}

// The order matters: credentials before the hub, options and registry before the gateway whose
// callbacks read them, devices last. On a failure the half-made box is destroyed, and `Shutdown`
// copes with a gateway that was never made.
absl::StatusOr<std::unique_ptr<Emulator>> Emulator::Start(const Registry& registry,
                                                          EmulatorOptions options) {
  std::unique_ptr<Emulator> box(new Emulator());
  box->state_ = std::make_shared<BoxState>(500, options.journal_size);

  // The PKI, shared or the box's own, and the three credential files.
  std::shared_ptr<const BoxCredentials> credentials = options.credentials;
  if (credentials == nullptr) {
    auto made = BoxCredentials::Make(options.key_type, options.app_serial);
    if (!made.ok()) return made.status();
    credentials = *std::move(made);
  }
  box->credentials_ = credentials;
  // A hub's certificate and client CA are fixed when it starts. A caller that passes a shared hub
  // must therefore pass the credentials it was started with too, or clients that trust this box's
  // CA will reject the device APIs.
  box->hub_ = options.device_hub;
  if (box->hub_ == nullptr) {
    auto hub = DeviceHub::Start(credentials->device.cert_pem, credentials->device.key_pem,
                                credentials->ca.cert_pem());
    if (!hub.ok()) return hub.status();
    box->hub_ = *std::move(hub);
  }
  // The files are there before the gateway starts, so a client that waits for its socket can read
  // them at once. The CA's private key is not among them.
  if (!options.certs_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.certs_dir, ec);
    if (ec) {
      return absl::InternalError(
          absl::StrCat("cannot create ", options.certs_dir.string(), ": ", ec.message()));
    }
    for (const auto& [name, content] :
         {std::pair{"box.crt", credentials->ca.cert_pem()}, {"app.crt", credentials->app.cert_pem},
          {"app.key", credentials->app.key_pem}}) {
      if (absl::Status s = WriteFile(options.certs_dir / name, content); !s.ok()) return s;
    }
  }

  // `BuildDevices` and `EmulateListed` read `options_`, and `Users` reads `registry_`, so both are
  // set before the gateway can make a call.
  box->options_ = options;
  box->registry_ = registry;
  GatewayOptions gw;
  gw.unix_socket_path = options.socket_path;
  gw.plain_tcp = !options.tcp_address.empty();
  if (gw.plain_tcp) gw.tcp_address = options.tcp_address;
  gw.server_cert_pem = credentials->gateway.cert_pem;
  gw.server_key_pem = credentials->gateway.key_pem;
  gw.client_ca_pem = credentials->ca.cert_pem();
  // A device that the gateway removed (RemoveEndDevice, DeleteUser) takes
  // its device API with it when it was added at run time.  The box
  // outlives its gateway's calls (Shutdown).
  gw.on_change = [box = box.get(), sink = options.on_change](const std::string& change) {
    // The release comes before the sink, so whoever is told of a removal finds the device API
    // already shut down.
    box->ReleaseRemoved();
    if (sink) sink(change);
  };
  // Holds the state itself, not the box, so this callback does not depend on the box's lifetime.
  gw.on_outage = [state = box->state_](const OutageState& o) { state->SetOutage(o); };
  // The gateway's and the device APIs' calls report to the state, which
  // tells each one done to on_call.
  box->state_->SetCallObserver(options.on_call);
  gw.state = box->state_;
  gw.proxy = options.proxy;
  gw.on_proxied = options.on_proxied;
  if (options.proxy) {
    // The box outlives its gateway's calls (Shutdown).
    gw.rewrite_proxied = [box = box.get()](const google::protobuf::MethodDescriptor&,
                                           const google::protobuf::Message& request,
                                           const std::string& reply) {
      return box->EmulateListed(request, reply);
    };
  }
  if (registry.stubs) box->stubs_->SetRegistry(*registry.stubs);
  box->stubs_->SetQuotas(registry.quotas);
  // The test is for a seed being given, not for its value: a seed of 0 is used as it is, and a
  // random one is drawn only when there is none.
  box->stubs_->SetSeed(options.seed ? *options.seed : RandomSeed());
  gw.stubs = box->stubs_;
  gw.policy = MakePolicy(registry.app_permissions, box->state_);
  auto gateway = FakeGateway::Start(std::move(gw));
  if (!gateway.ok()) return gateway.status();
  box->gateway_ = *std::move(gateway);

  // A proxied listing waits until the box has its devices.
  MutexLock lock(&box->endpoints_mu_);
  // The lock is declared after `box`, so when this fails it is released before the box's
  // destructor runs, whose `Shutdown` takes it again.
  absl::StatusOr<Devices> built = box->BuildDevices(registry);
  if (!built.ok()) return built.status();
  box->endpoints_ = std::move(built->endpoints);
  box->apis_ = std::move(built->apis);
  box->devices_ = std::move(built->devices);
  box->state_->SetGrants(registry.app_permissions);
  // Users and devices enter the state together once the device APIs serve, so no URL is listed
  // before its port exists.
  box->state_->Replace(box->Users(), std::move(built->listed), /*clear=*/false);
  return box;
}

// Changes nothing in the box's tables: the result is the caller's to install, and on a failure the
// device APIs started so far go with `built`. The `api` pointers in endpoints and devices are
// borrowed from `built.apis`, so whoever takes those must keep the APIs alive as long.
absl::StatusOr<Emulator::Devices> Emulator::BuildDevices(const Registry& registry) const {
  const BoxCredentials& credentials = *credentials_;
  Devices built;
  for (const RegistryUser& user : registry.users) {
    for (const RegistryDevice& entry : user.devices) {
      // A device without a device API keeps this empty URL and null pointer, and gets no endpoint.
      EmulatedDevice dev{user.uid, entry, "", nullptr};
      if (entry.device_api) {
        // Every device API serves, even behind a fault that hides it, so
        // that the fault can be lifted while the box runs.
        DeviceOptions o;
        o.server_cert_pem = credentials.device.cert_pem;
        o.server_key_pem = credentials.device.key_pem;
        o.client_ca_pem = credentials.ca.cert_pem();
        o.expected_box_crt = credentials.ca.cert_pem();
        o.expected_app_crt = credentials.app.cert_pem;
        Delivery proto;
        proto.uid = user.uid;
        proto.device_id = entry.id;
        // The remark name wins where there is one: name "tv-01" with remark "Den" is reported as
        // "Den", and without a remark as "tv-01".
        proto.device_name = entry.remark_name.empty() ? entry.name : entry.remark_name;
        // Holds copies and the shared state but no pointer to the box. The delivery is recorded
        // before the sink hears of it, so a sink that looks in the state can find it.
        o.on_notify = [proto, state = state_, sink = options_.on_notify](const Notification& n) {
          Delivery d = proto;
          d.time = std::chrono::system_clock::now();
          d.notification = n;
          state->RecordDelivery(d);
          if (sink) sink(d);
        };
        o.sink = state_;
        o.uid = user.uid;
        o.device_id = entry.id;
        auto api = FakeDevice::StartOn(hub_, std::move(o));
        if (!api.ok()) return api.status();
        // Keyed by user and device id together, since two users may each have a device of the same
        // id.
        Endpoint& endpoint = built.endpoints[{user.uid, entry.id}];
        endpoint.api = api->get();
        dev.api = api->get();
        built.apis.push_back(*std::move(api));
        // The fault decides the URL to list: the API's own address, or that of a port that stands
        // in for it.
        auto url = ApplyFault(endpoint, entry.fault);
        if (!url.ok()) return url.status();
        dev.device_api_url = *url;
      }
      built.listed.push_back(AsListed(user.uid, entry, dev.device_api_url));
      built.devices.push_back(std::move(dev));
    }
  }
  return built;
}

// Describes the users of `registry_`, not those added at run time, so `registry_` must be assigned
// before this is called, as `Reload` does.
std::vector<UserInfo> Emulator::Users() const {
  std::vector<UserInfo> users;
  for (const RegistryUser& user : registry_.users) users.push_back(AsUser(user));
  return users;
}

// Changes the running box but not `registry_`, so a `Reset` brings the registry's permissions
// back.
void Emulator::SetAppPermissions(std::vector<std::string> permissions) {
  MutexLock lock(&endpoints_mu_);
  GrantLocked(std::move(permissions));
}

void Emulator::GrantLocked(std::vector<std::string> permissions) {
  // The policy takes its copy first; the line after it moves the list away.
  gateway_->SetPolicy(MakePolicy(permissions, state_));
  state_->SetGrants(std::move(permissions));
}

// Installs what `BuildDevices` made for a run-time addition. A key not in use is simply added. A
// registry device's endpoint is shelved, its API still running, until `DropAddedLocked` restores
// it. An endpoint of an earlier addition is replaced and its API shut down.
void Emulator::KeepAddedLocked(Devices& built) {
  std::vector<std::unique_ptr<FakeDevice>> replaced;
  for (auto& [key, endpoint] : built.endpoints) {
    auto it = endpoints_.find(key);
    // An earlier addition can still hold the key: the gateway removes device d1 from the state,
    // and d1 is added again before `ReleaseRemoved` gets the lock.
    bool added = std::find(added_endpoints_.begin(), added_endpoints_.end(), key) !=
                 added_endpoints_.end();
    if (it != endpoints_.end() && !added) shelved_[key] = std::move(it->second);
    // An added device of this uid and id before it: its device API goes.
    if (it != endpoints_.end() && added) replaced.push_back(TakeAddedLocked(it->second.api));
    if (!added) added_endpoints_.push_back(key);
    endpoints_[key] = std::move(endpoint);
  }
  for (auto& api : built.apis) added_apis_.push_back(std::move(api));
  built.apis.clear();
  for (auto& api : replaced) {
    if (api) api->Shutdown();
  }
}

// Hands over ownership of an added device API. Null means there is nothing to shut down: `api` was
// null, or it belongs to the registry's own `apis_`.
std::unique_ptr<FakeDevice> Emulator::TakeAddedLocked(const FakeDevice* api) {
  auto it = std::find_if(added_apis_.begin(), added_apis_.end(),
                         [api](const auto& a) { return a.get() == api; });
  if (api == nullptr || it == added_apis_.end()) return nullptr;
  std::unique_ptr<FakeDevice> taken = std::move(*it);
  added_apis_.erase(it);
  return taken;
}

// Finds the removed devices by asking the state for each added key, so it serves a removal by the
// gateway, `RemoveDevice` and `DeleteUser` alike. The caller shuts the returned APIs down after
// releasing the lock.
std::vector<std::unique_ptr<FakeDevice>> Emulator::ReleaseRemovedLocked() {
  std::vector<std::unique_ptr<FakeDevice>> released;
  for (auto key = added_endpoints_.begin(); key != added_endpoints_.end();) {
    if (state_->Find(key->first, key->second).ok()) {
      ++key;
      continue;
    }
    // The registry's endpoint it stood in for, if any, stays shelved until
    // a reset brings that device back.
    if (auto it = endpoints_.find(*key); it != endpoints_.end()) {
      if (auto api = TakeAddedLocked(it->second.api)) released.push_back(std::move(api));
      endpoints_.erase(it);
    }
    key = added_endpoints_.erase(key);
  }
  return released;
}

void Emulator::ReleaseRemoved() {
  std::vector<std::unique_ptr<FakeDevice>> released;
  {
    MutexLock lock(&endpoints_mu_);
    released = ReleaseRemovedLocked();
  }
  for (auto& api : released) api->Shutdown();
}

// For a device of the registry only the state's entry goes: its endpoint and device API stay, so
// that `Reset` can list it again. An unknown user and an unknown device both give NotFound, with
// different messages.
absl::Status Emulator::RemoveDevice(const std::string& uid, const std::string& id) {
  std::vector<std::unique_ptr<FakeDevice>> released;
  {
    MutexLock lock(&endpoints_mu_);
    if (absl::Status s = state_->FindUser(uid).status(); !s.ok()) return s;
    if (!state_->Remove(uid, id)) {
      return absl::NotFoundError(absl::StrCat("no device ", Quote(id), " for uid ", Quote(uid)));
    }
    released = ReleaseRemovedLocked();
  }
  for (auto& api : released) api->Shutdown();
  return absl::OkStatus();
}

absl::Status Emulator::DeleteUser(const std::string& uid) {
  std::vector<std::unique_ptr<FakeDevice>> released;
  {
    MutexLock lock(&endpoints_mu_);
    if (!state_->DeleteUser(uid)) return absl::NotFoundError(absl::StrCat("no user ", Quote(uid)));
    // One pass collects all the added devices that the user had, as none of them is found in the
    // state any longer.
    released = ReleaseRemovedLocked();
  }
  for (auto& api : released) api->Shutdown();
  return absl::OkStatus();
}

// Erases the added keys before putting the shelved endpoints back. The other way round, a registry
// device that an addition had stood in for would be restored and then erased under the same key.
std::vector<std::unique_ptr<FakeDevice>> Emulator::DropAddedLocked() {
  for (const auto& key : added_endpoints_) endpoints_.erase(key);
  for (auto& [key, endpoint] : shelved_) endpoints_[key] = std::move(endpoint);
  added_endpoints_.clear();
  shelved_.clear();
  return std::exchange(added_apis_, {});
}

// The device APIs are started before the user is created, so the user never appears with a device
// that failed to start.
absl::Status Emulator::AddUser(const RegistryUser& user) {
  MutexLock lock(&endpoints_mu_);
  if (state_->FindUser(user.uid).ok()) {
    return absl::AlreadyExistsError(absl::StrCat("user ", Quote(user.uid), " exists"));
  }
  Registry one;
  one.users.push_back(user);
  absl::StatusOr<Devices> built = BuildDevices(one);
  if (!built.ok()) return built.status();
  // This can still refuse after the check above. The new APIs are then shut down, and since
  // `KeepAddedLocked` comes later, no endpoint has been shelved or replaced.
  if (absl::Status s = state_->CreateUser(AsUser(user), built->listed); !s.ok()) {
    for (auto& api : built->apis) api->Shutdown();
    return s;
  }
  KeepAddedLocked(*built);
  return absl::OkStatus();
}

absl::StatusOr<DeviceState> Emulator::AddDevice(const std::string& uid,
                                                const RegistryDevice& device) {
  MutexLock lock(&endpoints_mu_);
  if (absl::Status s = state_->FindUser(uid).status(); !s.ok()) return s;
  return AddDeviceLocked(uid, device);
}

// The caller has made sure that the user exists. A device id that the state still knows is
// refused, so a listed device is never replaced here.
absl::StatusOr<DeviceState> Emulator::AddDeviceLocked(const std::string& uid,
                                                      const RegistryDevice& device) {
  if (state_->Find(uid, device.id).ok()) {
    return absl::AlreadyExistsError(
        absl::StrCat("uid ", Quote(uid), " has a device ", Quote(device.id), " already"));
  }
  Registry one;
  // Wrapped in a registry of one user so that `BuildDevices` serves here too. Just its devices are
  // used, so the fields left empty do not touch the user's. One device in means one listing out,
  // which makes `front()` below valid.
  one.users.push_back(RegistryUser{.uid = uid, .devices = {device}});
  absl::StatusOr<Devices> built = BuildDevices(one);
  if (!built.ok()) return built.status();
  KeepAddedLocked(*built);
  DeviceState added = built->listed.front();
  state_->AddDevice(added);
  return added;
}

// Replaces the device API addresses in a proxied device listing with those of emulated devices,
// adding the devices the box does not know yet. Other requests give nullopt: nothing to rewrite.
// One device that cannot be emulated fails the whole listing.
absl::StatusOr<std::optional<std::string>> Emulator::EmulateListed(
    const google::protobuf::Message& request, const std::string& reply) {
  namespace common = ::cloud::zozurid::apis::common;
  const auto* listed =
      google::protobuf::DynamicCastToGenerated<common::ListEndDeviceRequest>(&request);
  if (listed == nullptr) return std::nullopt;
  common::ListEndDeviceReply listing;
  if (!listing.ParseFromString(reply)) {
    // Passed on, it could name a real device's address.
    return absl::InternalError(
        "the target's device listing does not decode, so its devices cannot be emulated");
  }
  const std::string& uid = listed->uid();
  // Collected under the lock and reported after it, so that a callback may call back into methods
  // that take `endpoints_mu_`.
  std::vector<DeviceState> told;
  std::vector<std::string> changes;
  {
    MutexLock lock(&endpoints_mu_);
    for (EndDevice& d : *listing.mutable_devices()) {
      // Noted before the URL is overwritten below; it is needed again for the report.
      const bool api = !d.device_api_url().empty();
      // A device the box already has keeps its own state and faults; the listing does not update
      // it.
      absl::StatusOr<DeviceState> mine = state_->Find(uid, d.unique_deivce_id());
      if (!mine.ok()) {
        RegistryDevice entry{.id = d.unique_deivce_id(), .name = d.name(),
                             .remark_name = d.remark_name(), .model = d.model(),
                             .online = d.is_online(), .mobile = d.is_mobile(), .tv = d.is_tv(),
                             .device_api = api};
        // `AddDeviceLocked` expects the user to exist, so one known by uid alone is created first.
        if (!state_->FindUser(uid).ok()) {
          (void)state_->CreateUser(AsUser(RegistryUser{.uid = uid}));
        }
        mine = AddDeviceLocked(uid, entry);
        if (!mine.ok()) {
          return absl::Status(mine.status().code(),
                              absl::StrCat("cannot emulate device ", Quote(entry.id), " of uid ",
                                           Quote(uid), ": ", mine.status().message()));
        }
        changes.push_back(absl::StrCat(
            "uid ", Quote(uid), ": device ", Quote(entry.id), " of the proxy's listing emulated",
            mine->device_api ? absl::StrCat(" at ", mine->listed.device_api_url())
                             : " (no device API)"));
      }
      // Only the box's own device API is ever named: the box's device of
      // this id may have none.
      if (api) d.set_device_api_url(mine->device_api ? mine->listed.device_api_url() : "");
      // Reports the device as the target described it, without a URL: by now `d` carries the box's
      // address, and `api` tells whether the target gave one.
      DeviceState as_listed{uid, d, {}, api};
      as_listed.listed.clear_device_api_url();
      told.push_back(std::move(as_listed));
    }
  }
  if (options_.on_change) {
    for (const std::string& change : changes) options_.on_change(change);
  }
  if (options_.on_proxied_device) {
    for (const DeviceState& d : told) options_.on_proxied_device(d);
  }
  return listing.SerializeAsString();
}

// Works from `devices_`, which keeps the registry's devices even after they were removed from the
// state, so these come back with their original faults.
absl::Status Emulator::Reset() {
  MutexLock lock(&endpoints_mu_);
  // Comes first, so that the lookups below find the registry's own endpoints and not those of
  // additions with the same key.
  std::vector<std::unique_ptr<FakeDevice>> dropped = DropAddedLocked();
  std::vector<DeviceState> listed;
  for (const EmulatedDevice& dev : devices_) {
    const RegistryDevice& entry = dev.entry;
    std::string url;
    if (auto it = endpoints_.find({dev.uid, entry.id}); it != endpoints_.end()) {
      auto applied = ApplyFault(it->second, entry.fault);
      if (!applied.ok()) return applied.status();
      url = *applied;
    }
    listed.push_back(AsListed(dev.uid, entry, url));
  }
  stubs_->Reset();
  gateway_->held().EndAll(absl::CancelledError("the box was reset"));
  gateway_->EndOutage();
  GrantLocked(registry_.app_permissions);
  state_->Replace(Users(), std::move(listed), /*clear=*/true);
  // Stopped after `Replace`, when the gateway no longer lists their URLs.
  for (auto& api : dropped) api->Shutdown();
  return absl::OkStatus();
}

absl::Status Emulator::Reload(const Registry& registry) {
  MutexLock lock(&endpoints_mu_);
  // The devices of the new registry each get a device API of their own,
  // all started before anything of the box changes; nothing after this can
  // fail.
  absl::StatusOr<Devices> built = BuildDevices(registry);
  if (!built.ok()) return built.status();
  // Must come before the swap: an added device whose key the new registry also uses would
  // otherwise have its new endpoint erased.
  std::vector<std::unique_ptr<FakeDevice>> dropped = DropAddedLocked();
  // `GrantLocked` and `Users` below work from the new registry, so it is assigned first.
  registry_ = registry;
  std::swap(endpoints_, built->endpoints);
  std::swap(apis_, built->apis);
  std::swap(devices_, built->devices);
  GrantLocked(registry_.app_permissions);
  // A registry without stubs replaces the old ones with an empty set, so none of the previous
  // registry's remain.
  stubs_->SetRegistry(registry_.stubs ? *registry_.stubs : Stubs());
  stubs_->SetQuotas(registry_.quotas);
  state_->Replace(Users(), std::move(built->listed), /*clear=*/false);
  state_->SetRegistryError("");
  // The old device APIs stop once the gateway no longer lists them.
  for (auto& api : built->apis) api->Shutdown();
  for (auto& api : dropped) api->Shutdown();
  return absl::OkStatus();
}

// Sets up the fault and returns the URL to list. Offline wins over a hang on connect, and both win
// over the faults of single calls: with offline and `refuse_token` both set, the URL is the
// refusing port's and the API itself gets no faults. The endpoint must have an `api`.
absl::StatusOr<std::string> Emulator::ApplyFault(Endpoint& endpoint, const RegistryFault& f) {
  DeviceFaults faults;
  std::unique_ptr<HeldPort>* held = nullptr;
  if (f.offline) {
    held = &endpoint.refusing;
  } else if (f.hang == RegistryFault::Hang::kConnect) {
    held = &endpoint.silent;
  } else {
    faults.refuse_token = f.refuse_token;
    faults.refuse_notify = f.refuse_notify;
    faults.stall_token = f.hang == RegistryFault::Hang::kToken;
    faults.stall_notify = f.hang == RegistryFault::Hang::kNotify;
  }
  endpoint.api->SetFaults(std::move(faults));
  if (held == nullptr) return absl::StrCat("https://", endpoint.api->address());
  // Made at first need and then kept in the endpoint: a device taken offline twice is listed at
  // the same address, and a client still using that address after the fault is lifted goes on
  // being refused.
  if (*held == nullptr) {
    auto port = HeldPort::Start(f.offline ? HeldPort::Mode::kRefusing : HeldPort::Mode::kSilent);
    if (!port.ok()) return port.status();
    *held = *std::move(port);
  }
  return absl::StrCat("https://", (*held)->address());
}

// Changes what `change` sets and leaves the rest. Returns the device as updated.
absl::StatusOr<DeviceState> Emulator::ChangeDevice(const std::string& uid,
                                                   const std::string& id,
                                                   const DeviceChange& change) {
  MutexLock lock(&endpoints_mu_);
  // Checked first because a registry device removed from the state still has its endpoint, whose
  // faults must not change.
  if (auto known = state_->Find(uid, id); !known.ok()) return known.status();
  std::optional<std::string> url;
  if (change.fault) {
    auto it = endpoints_.find({uid, id});
    if (it != endpoints_.end()) {
      auto applied = ApplyFault(it->second, *change.fault);
      if (!applied.ok()) return applied.status();
      url = *applied;
    } else if (change.fault->any()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "device ", Quote(id), " of uid ", Quote(uid), " has no device API to fail"));
    }
  }
  return state_->Update(uid, id, [&](DeviceState& d) {
    if (change.online) d.listed.set_is_online(*change.online);
    if (url) d.listed.set_device_api_url(*url);
    if (change.fault) d.fault = *change.fault;
  });
}

std::string Emulator::ExportRegistry() {
  // Under the lock that a registry read again takes, so that the grants,
  // the users and devices and the registry's stubs are of one registry.
  MutexLock lock(&endpoints_mu_);
  // Taken from the running state rather than `registry_`, so additions, removals and changes made
  // since the start are included.
  return ExportRegistryJson(state_->snapshot(), stubs_->List(), stubs_->quotas());
}

// A box that was shut down by hand goes through `Shutdown` a second time here, so the steps in it
// must bear repeating.
Emulator::~Emulator() { Shutdown(); }

void Emulator::Shutdown() {
  // The gateway goes first, as its callbacks use the box. The lock is not held yet: a call still
  // running may be waiting for it in `EmulateListed` or `ReleaseRemoved`.
  if (gateway_) gateway_->Shutdown();
  for (auto& api : apis_) api->Shutdown();
  MutexLock lock(&endpoints_mu_);
  for (auto& api : added_apis_) api->Shutdown();
  endpoints_.clear();
}

}  // namespace boxsim
