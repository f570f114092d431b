// The running box written back as a registry (registry.h), so that a box
// set up by hand (devices switched offline or failing, remark names,
// removals, stubs added through the console) can be saved and loaded again:
//
//   {
//     "app": {"permissions": ["USER_DOCUMENT"]},
//     "users": [{"uid": "alice", "role": "admin", "nickname": "Alice", "devices": [
//       {"id": "alice-phone", "name": "Pixel", "remarkName": "Alice's phone",
//        "model": "P8", "online": true, "mobile": true, "tv": false,
//        "deviceApi": true, "fault": {"refuseNotify": {"code": "UNAVAILABLE",
//                                                       "message": "asleep"}}}]}],
//     "stubs": [...]
//   }
//
// Users come in their order as they are now (created, deleted, given
// another role or profile through UserManager), each with its role, its
// profile and the devices it has now (removed ones are gone), each device
// with how the gateway lists it now and the fault in force ("fault" only
// when there is one).
// "stubs" holds every stub in force in the order they are tried, added ones
// first, each as it was written; loaded again, they are tried in the same
// order.  How often a stub has answered is not kept: counters start afresh,
// as after a reset.

#ifndef ZOZURID_BOXSIM_BOX_EXPORT_H_
#define ZOZURID_BOXSIM_BOX_EXPORT_H_

#include <string>
#include <utility>
#include <vector>

#include "boxsim/box/state.h"
#include "boxsim/stubs/table.h"
#include "rapidjson/rapidjson.h"

namespace boxsim {

// The keys of a device entry of the registry, from "id" to "deviceApi", as
// the device is listed now (no "fault"), into an object that `w` (a
// RapidJSON writer) has open.  The console shows devices with these keys too.
template <typename JsonWriter>
void WriteDeviceKeys(JsonWriter& w, const DeviceState& d) {
  auto text = [&w](const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  const EndDevice& e = d.listed;
  w.Key("id");
  text(e.unique_deivce_id());
  w.Key("name");
  text(e.name());
  w.Key("remarkName");
  text(e.remark_name());
  w.Key("model");
  text(e.model());
  w.Key("online");
  w.Bool(e.is_online());
  w.Key("mobile");
  w.Bool(e.is_mobile());
  w.Key("tv");
  w.Bool(e.is_tv());
  w.Key("deviceApi");
  w.Bool(d.device_api);
}

// The "users" array of the registry: each user of `state` in order with
// "uid", "role", the profile keys that are set ("nickname", "avatar",
// "phoneNumbers", "hasAppInstallPermission") and "devices", each device
// written by `write_device(w, d)`.  The console shows the users in this
// form too.
template <typename JsonWriter, typename WriteDevice>
void WriteUsers(JsonWriter& w, const BoxState::Snapshot& state, WriteDevice write_device) {
  auto text = [&w](const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartArray();
  for (const UserInfo& user : state.users) {
    const std::string& uid = user.uid();
    w.StartObject();
    w.Key("uid");
    text(uid);
    w.Key("role");
    w.String(user.role() == ::cloud::zozurid::apis::common::ROLE_ADMIN ? "admin" : "user");
    for (const auto& [key, value] : {std::pair{"nickname", &user.nickname()},
                                     std::pair{"avatar", &user.avatar()}}) {
      if (value->empty()) continue;
      w.Key(key);
      text(*value);
    }
    if (user.phone_number_size() > 0) {
      w.Key("phoneNumbers");
      w.StartArray();
      for (const std::string& number : user.phone_number()) text(number);
      w.EndArray();
    }
    if (user.has_app_install_permission()) {
      w.Key("hasAppInstallPermission");
      w.Bool(true);
    }
    w.Key("devices");
    w.StartArray();
    for (const DeviceState& d : state.devices) {
      if (d.uid == uid) write_device(w, d);
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

// The device as the registry holds it: the keys above, and "fault" when
// one is in force; compact JSON.
std::string DeviceJson(const DeviceState& device);

// The registry of a box whose users, devices and grants are `state`'s and
// whose stubs are `stubs` in the order they are tried, with the quotas of
// whole methods `quotas` (none: no "quotas" key); pretty-printed JSON
// with a final line feed.
std::string ExportRegistryJson(const BoxState::Snapshot& state,
                               const std::vector<StubTable::Listed>& stubs,
                               const std::vector<MethodQuota>& quotas = {});

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_EXPORT_H_
