// The registry of a fake box: its users and their end devices, read from a
// JSON file, with per-device fault injection; the permissions the calling
// application holds; and stubs of gateway methods (stubs.h).
//
//   {
//     "app": {"permissions": ["USER_DOCUMENT"]},
//     "stubs": [{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get",
//                "reply": {"version": "9.9.9"}}],
//     "users": [
//       {
//         "uid": "alice",
//         "role": "admin",
//         "nickname": "Alice", "avatar": "https://example.com/alice.png",
//         "phoneNumbers": ["+1 555 0100"], "hasAppInstallPermission": true,
//         "devices": [
//           {"id": "alice-phone", "name": "Pixel", "remarkName": "Alice's phone",
//            "model": "P8", "online": true, "mobile": true, "tv": false,
//            "deviceApi": true},
//           {"id": "alice-tv", "tv": true,
//            "fault": {"refuseNotify": {"code": "UNAVAILABLE", "message": "asleep"}}}
//         ]
//       }
//     ]
//   }
//
// User keys: "uid" (required, unique, printable ASCII: a caller is named
// by its uid in gRPC metadata, which carries nothing else), "role"
// ("user", the default, or "admin"; see access.h), the profile that
// UserManager's UserInfo holds ("nickname" and "avatar", texts, default
// empty; "phoneNumbers", a list of texts; "hasAppInstallPermission",
// default false) and "devices".  "app" lists the Permission values (by
// name) that the application holds; "stubs" is checked against the
// registered schemas as stubs.h says.
//
// Device keys: "id" (required, unique within its user), "name",
// "remarkName", "model" (texts, default empty), "online" (default true),
// "mobile", "tv" (default false), "deviceApi" (whether the device serves a
// device API; default true) and "fault".  A fault names exactly one of:
//
//   "offline": true        listed with an address where nothing listens
//   "refuseToken": {...}   RequestAuthToken answers "code" (a gRPC status
//   "refuseNotify": {...}  name such as "PERMISSION_DENIED", or its number)
//                          with "message"; Notify likewise
//   "hang": "connect"      the device API accepts connections and never
//                          answers; "token" or "notify": that call never
//                          answers
//
// Any object may carry a "comment" text, which is ignored; every other
// unknown key is an error, so that a misspelt key does not pass unseen.

#ifndef ZOZURID_BOXSIM_BOX_REGISTRY_H_
#define ZOZURID_BOXSIM_BOX_REGISTRY_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boxsim/stubs/stubs.h"

namespace boxsim {

struct RegistryFault {
  enum class Hang { kNone, kConnect, kToken, kNotify };

  bool offline = false;
  std::optional<absl::Status> refuse_token;
  std::optional<absl::Status> refuse_notify;
  Hang hang = Hang::kNone;

  bool any() const {
    return offline || refuse_token || refuse_notify || hang != Hang::kNone;
  }
};

struct RegistryDevice {
  std::string id;
  std::string name;
  std::string remark_name;
  std::string model;
  bool online = true;
  bool mobile = false;
  bool tv = false;
  bool device_api = true;
  RegistryFault fault;
};

struct RegistryUser {
  std::string uid;
  bool admin = false;  // "role": "admin" (default "user")
  std::string nickname;
  std::string avatar;
  std::vector<std::string> phone_numbers;
  bool has_app_install_permission = false;
  std::vector<RegistryDevice> devices;
};

struct Registry {
  std::vector<RegistryUser> users;
  std::vector<std::string> app_permissions;  // "app": {"permissions": [...]}
  std::shared_ptr<const Stubs> stubs;        // "stubs" (stubs.h); null when none
  std::vector<MethodQuota> quotas;           // "quotas" (quota.h)
};

// Whether `uid` can name a caller: gRPC metadata (x-zdlapi-uid) carries
// printable ASCII only (space to "~").  ParseRegistry refuses every other
// uid.
bool CanBeCaller(absl::string_view uid);

// Parses registry JSON.  An error is INVALID_ARGUMENT and begins with
// `source` (the file name), then says where and what, e.g.
//   "reg.json: users[0].devices[2] (\"tv\"): \"online\" must be true or false"
//   "reg.json: line 3, column 7: Missing a comma or '}' after an object member."
absl::StatusOr<Registry> ParseRegistry(absl::string_view json, absl::string_view source);

// Parses one fault object in the registry's form; errors begin with `where`,
// e.g. "fault.refuseNotify: \"code\" is missing".
absl::StatusOr<RegistryFault> ParseRegistryFault(absl::string_view json,
                                                 absl::string_view where);

// One user, one device or the "app" object in the registry's form, as the
// console takes them while the box runs; errors begin with `where`, e.g.
// "user (\"bob\"): \"role\" must be \"user\" or \"admin\"".  A user's
// devices are checked as the registry's are (ids unique within the user).
absl::StatusOr<RegistryUser> ParseRegistryUser(absl::string_view json, absl::string_view where);
absl::StatusOr<RegistryDevice> ParseRegistryDevice(absl::string_view json,
                                                   absl::string_view where);
// The permissions of an "app" object ({"permissions": [...]}).
absl::StatusOr<std::vector<std::string>> ParseAppPermissions(absl::string_view json,
                                                             absl::string_view where);

// The fault in the registry's form as compact JSON, "null" when there is none:
// ParseRegistryFault gives it back.
std::string RegistryFaultJson(const RegistryFault& fault);

// Reads and parses the registry file at `path`.
absl::StatusOr<Registry> LoadRegistry(const std::string& path);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_REGISTRY_H_
