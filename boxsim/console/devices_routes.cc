// The users, their devices and the app's permissions: POST
// /api/devices/UID/ID, PUT /api/app, POST /api/users and
// /api/users/UID/devices, PUT and DELETE /api/users/UID, DELETE
// /api/users/UID/devices/ID.

#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/registry.h"
#include "boxsim/console/console_impl.h"
#include "boxsim/console/json_writers.h"
#include "rapidjson/document.h"

namespace boxsim {
namespace {

// The change that a POST body asks for.
absl::StatusOr<DeviceChange> ParseChange(absl::string_view body) {
  constexpr char kWant[] = "the body must be a JSON object with \"online\" or \"fault\"";
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(body, &doc); !s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(kWant, ": ", s.message()));
  }
  if (!doc.IsObject()) return absl::InvalidArgumentError(kWant);
  DeviceChange change;
  // Nothing touches the box in this loop, so an error at any member refuses the whole body:
  // {"online": true, "x": 1} leaves the device as it was.
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    // The key is taken with its stored length, so one that holds a NUL character is compared whole
    // and can't pass for "online" by its beginning.
    absl::string_view key(it->name.GetString(), it->name.GetStringLength());
    const rapidjson::Value& v = it->value;
    if (key == "online") {
      if (!v.IsBool()) return absl::InvalidArgumentError("\"online\" must be true or false");
      change.online = v.GetBool();
    } else if (key == "fault") {
      if (v.IsNull()) {
        // Null sets a default fault rather than leaving change.fault unset. Left unset, {"fault":
        // null} would count as no change and be refused below.
        change.fault = RegistryFault{};
        continue;
      }
      // The registry's own parser reads text, so the value is written back to JSON first; a fault
      // here therefore obeys the same rules as one in a registry.
      auto fault = ParseRegistryFault(json::Write(v), "fault");
      if (!fault.ok()) return fault.status();
      change.fault = *fault;
    } else {
      return absl::InvalidArgumentError(
          absl::StrCat("unknown key ", Quote(key), " (known keys: \"online\", \"fault\")"));
    }
  }
  // This asks whether the fields were given, not what they hold: {"online": false} passes, {} is
  // refused.
  if (!change.online && !change.fault) {
    return absl::InvalidArgumentError("nothing to change: give \"online\" or \"fault\"");
  }
  return change;
}

// The status of a refused change of users and devices.
int HttpStatus(const absl::Status& s) {
  // 409 stands for a well-formed request that the box's present state rules out, 400 for a mistake
  // in the request itself.
  switch (s.code()) {
    case absl::StatusCode::kInvalidArgument: return 400;
    case absl::StatusCode::kNotFound: return 404;
    case absl::StatusCode::kAlreadyExists:
    case absl::StatusCode::kFailedPrecondition: return 409;
    default: return 500;
  }
}

}  // namespace

// Path and body are both checked before the box is asked to change anything, and a bad path (404)
// is reported ahead of a bad body (400). The answer is written from the state that ChangeDevice
// returns, so the device isn't looked up again.
void PostDevice(Console::Impl&, Emulator* box, const httplib::Request& req,
                httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/devices/");
  // Segments are split before they are decoded, so /api/devices/u%2F1/tv gives "u/1" and "tv", two
  // parts and not three. The size is tested first because the indexing after it relies on it.
  if (!path || path->size() != 2 || (*path)[0].empty() || (*path)[1].empty()) {
    return Refuse(res, 404, "write POST /api/devices/UID/ID, each part percent-encoded");
  }
  absl::StatusOr<DeviceChange> change = ParseChange(req.body);
  if (!change.ok()) return Refuse(res, 400, change.status().message());
  const std::string& uid = (*path)[0];
  const std::string& id = (*path)[1];
  absl::StatusOr<DeviceState> now = box->ChangeDevice(uid, id, *change);
  if (!now.ok()) return Refuse(res, HttpStatus(now.status()), now.status().message());
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteDevice(w, *now);
  Answer(res, 200, buf.GetString());
}

// The list is parsed in full before it is set, so a refused body leaves the permissions alone. The
// answer repeats the parsed list and is not read back from the box.
void PutApp(Console::Impl&, Emulator* box, const httplib::Request& req,
            httplib::Response& res) {
  absl::StatusOr<std::vector<std::string>> permissions = ParseAppPermissions(req.body, "app");
  if (!permissions.ok()) return Refuse(res, 400, permissions.status().message());
  box->SetAppPermissions(*permissions);
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("permissions");
  w.StartArray();
  for (const std::string& p : *permissions) Text(w, p);
  w.EndArray();
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

// Serves two routes and tells them apart by the path alone: a new user, or a new device for the
// user named in the path.
void PostUser(Console::Impl&, Emulator* box, const httplib::Request& req,
              httplib::Response& res) {
  // The prefix ends with "/", so plain /api/users doesn't match it and gives nullopt, which
  // selects the user branch; /api/users/u1/devices gives "u1" and "devices".
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/users/");
  if (!path) {  // POST /api/users: a user
    absl::StatusOr<RegistryUser> user = ParseRegistryUser(req.body, "user");
    if (!user.ok()) return Refuse(res, 400, user.status().message());
    if (absl::Status s = box->AddUser(*user); !s.ok()) {
      return Refuse(res, HttpStatus(s), s.message());
    }
    return Answer(res, 201, UserJson(box, user->uid));
  }
  if (path->size() != 2 || (*path)[0].empty() || (*path)[1] != "devices") {
    return Refuse(res, 404, "write POST /api/users or /api/users/UID/devices");
  }
  absl::StatusOr<RegistryDevice> device = ParseRegistryDevice(req.body, "device");
  if (!device.ok()) return Refuse(res, 400, device.status().message());
  absl::StatusOr<DeviceState> added = box->AddDevice((*path)[0], *device);
  if (!added.ok()) return Refuse(res, HttpStatus(added.status()), added.status().message());
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteDevice(w, *added);
  Answer(res, 201, buf.GetString());
}

// Changes part of a user with the parser for a whole one: it notes which keys the body has, adds
// the uid from the path, parses the result, then copies over the noted fields alone. With
// {"nickname": "Ann"} the role, avatar, phone numbers and install permission stay as they were.
void PutUser(Console::Impl&, Emulator* box, const httplib::Request& req,
             httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/users/");
  if (!path || path->size() != 1 || path->front().empty()) {
    return Refuse(res, 404, "write PUT /api/users/UID");
  }
  const std::string& uid = path->front();
  // The keys given are checked as the registry's user is, and only they change.
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) return Refuse(res, 400, s.message());
  if (!doc.IsObject()) return Refuse(res, 400, "the body must be a JSON object");
  // "uid" is not among the allowed keys, so a body can't rename the user. It also keeps the
  // AddMember below from making a second "uid", since RapidJSON doesn't look for duplicates when
  // it adds a member.
  if (absl::Status s = json::OnlyKeys(doc, "user", {"role", "nickname", "avatar", "phoneNumbers",
                                                    "hasAppInstallPermission"});
      !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  auto given = [&doc](const char* key) { return doc.HasMember(key); };
  // Noted from the document because the parsed user doesn't show which keys were given; without
  // these flags, omitted fields would be overwritten too.
  const bool role = given("role"), nickname = given("nickname"), avatar = given("avatar"),
             phones = given("phoneNumbers"), install = given("hasAppInstallPermission");
  doc.AddMember("uid", rapidjson::Value(uid.data(), uid.size(), doc.GetAllocator()),
                doc.GetAllocator());
  absl::StatusOr<RegistryUser> user = ParseRegistryUser(json::Write(doc), "user");
  if (!user.ok()) return Refuse(res, 400, user.status().message());
  // By now the body has passed every check, so a refusal for its content has changed nothing.
  absl::StatusOr<UserInfo> now = box->state().UpdateUser(uid, [&](UserInfo& u) {
    if (role) {
      u.set_role(user->admin ? ::cloud::zozurid::apis::common::ROLE_ADMIN
                             : ::cloud::zozurid::apis::common::ROLE_NORMAL);
    }
    if (nickname) u.set_nickname(user->nickname);
    if (avatar) u.set_avatar(user->avatar);
    if (phones) {
      // add_phone_number appends, so the old numbers must go first for the given list to replace
      // them: "2" given over "1" leaves "2", not both.
      u.clear_phone_number();
      for (const std::string& number : user->phone_numbers) u.add_phone_number(number);
    }
    if (install) u.set_has_app_install_permission(user->has_app_install_permission);
  });
  if (!now.ok()) return Refuse(res, HttpStatus(now.status()), now.status().message());
  Answer(res, 200, UserJson(box, uid));
}

// Both DELETE routes share one answer, {"removed": ...}, opened before the path is examined; the
// branch taken fills in the uid or the device's ID. Each refusal returns before Answer, so the
// half-written object is dropped.
void DeleteUser(Console::Impl&, Emulator* box, const httplib::Request& req,
                httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/users/");
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("removed");
  if (path && path->size() == 1 && !path->front().empty()) {
    const std::string& uid = path->front();
    if (absl::Status s = box->DeleteUser(uid); !s.ok()) return Refuse(res, 404, s.message());
    Text(w, uid);
  } else if (path && path->size() == 3 && !(*path)[0].empty() && (*path)[1] == "devices" &&
             !(*path)[2].empty()) {
    const std::string& uid = (*path)[0];
    const std::string& id = (*path)[2];
    // For /api/users/u1/devices/d1 the segments are "u1", "devices" and "d1", and the answer is
    // {"removed": "d1"}.
    if (absl::Status s = box->RemoveDevice(uid, id); !s.ok()) {
      return Refuse(res, 404, s.message());
    }
    Text(w, id);
  } else {
    return Refuse(res, 404, "write DELETE /api/users/UID or /api/users/UID/devices/ID");
  }
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

}  // namespace boxsim
