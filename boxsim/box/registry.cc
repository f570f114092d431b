/*
 * Turns the JSON text of a registry, or of one piece of it, into checked structs, and writes a
 * fault back as JSON. LoadRegistry hands a file's text to ParseRegistry, whose Parse walks from
 * users to devices to faults and then to the optional sections. The functions for single pieces
 * run the same readers on their own text. A reader takes a value, the path that names it in
 * messages and a struct to fill, and stops with an error that carries the path. The struct may
 * then be half filled, and the callers here drop it.
 */
#include "boxsim/box/registry.h"

#include <algorithm>
#include <set>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/base/files.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "common/security_context.pb.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

namespace {

using json::Bad;
using json::GetBool;
using json::GetText;
using json::OnlyKeys;
using json::TypeName;
using json::Value;

constexpr char kRefused[] = "refused by the registry's fault";

// Sets the one fault named and leaves the rest of out alone. JSON null is refused, although
// RegistryFaultJson writes null for no fault, so whoever feeds that output back must handle null
// first.
absl::Status ParseFault(const Value& v, const std::string& where, RegistryFault* out) {
  if (!v.IsObject()) return Bad(where, absl::StrCat("must be an object, not ", TypeName(v)));
  static const std::vector<absl::string_view> kKinds = {"offline", "refuseToken",
                                                        "refuseNotify", "hang"};
  if (absl::Status s = OnlyKeys(v, where, kKinds); !s.ok()) return s;
  int kinds = 0;
  // {} counts 0 and {"offline": true, "hang": "token"} counts 2, and both are refused. The chain
  // below therefore needs no precedence, and its last else can only mean "hang". The std::string
  // supplies the NUL that HasMember needs.
  for (absl::string_view k : kKinds) kinds += v.HasMember(std::string(k).c_str());
  if (kinds != 1) {
    return Bad(where, "must name exactly one of \"offline\", \"refuseToken\", "
                      "\"refuseNotify\" and \"hang\"");
  }
  if (v.HasMember("offline")) {
    // False is refused too; a device without this fault leaves the key out.
    if (!v["offline"].IsTrue()) return Bad(where, "\"offline\" must be true");
    out->offline = true;
  } else if (v.HasMember("refuseToken")) {
    return json::ParseStatus(v["refuseToken"], where + ".refuseToken", kRefused,
                             &out->refuse_token);
  } else if (v.HasMember("refuseNotify")) {
    return json::ParseStatus(v["refuseNotify"], where + ".refuseNotify", kRefused,
                             &out->refuse_notify);
  } else {
    const Value& h = v["hang"];
    // A value that isn't text becomes an empty view and ends in the same error as an unknown word.
    absl::string_view what = h.IsString() ? absl::string_view(h.GetString(), h.GetStringLength())
                                          : absl::string_view();
    if (what == "connect") {
      out->hang = RegistryFault::Hang::kConnect;
    } else if (what == "token") {
      out->hang = RegistryFault::Hang::kToken;
    } else if (what == "notify") {
      out->hang = RegistryFault::Hang::kNotify;
    } else {
      return Bad(where, "\"hang\" must be \"connect\", \"token\" or \"notify\"");
    }
  }
  return absl::OkStatus();
}

// Takes where by value, as the id is added to it. The id is read before the keys are checked, so
// that later messages, even about an unknown key, name the device.
absl::Status ParseDevice(const Value& v, std::string where, RegistryDevice* out) {
  if (!v.IsObject()) return Bad(where, absl::StrCat("must be an object, not ", TypeName(v)));
  if (absl::Status s = GetText(v, "id", where, &out->id); !s.ok()) return s;
  if (out->id.empty()) return Bad(where, "\"id\" is missing or empty");
  where = absl::StrCat(where, " (", Quote(out->id), ")");
  if (absl::Status s = OnlyKeys(v, where, {"id", "name", "remarkName", "model", "online",
                                           "mobile", "tv", "deviceApi", "fault"});
      !s.ok()) {
    return s;
  }
  // All seven reads run before the loop looks at a status; the first error in this order is the
  // one returned.
  for (absl::Status s : {GetText(v, "name", where, &out->name),
                         GetText(v, "remarkName", where, &out->remark_name),
                         GetText(v, "model", where, &out->model),
                         GetBool(v, "online", where, &out->online),
                         GetBool(v, "mobile", where, &out->mobile),
                         GetBool(v, "tv", where, &out->tv),
                         GetBool(v, "deviceApi", where, &out->device_api)}) {
    if (!s.ok()) return s;
  }
  if (auto it = v.FindMember("fault"); it != v.MemberEnd()) {
    if (absl::Status s = ParseFault(it->value, where + ".fault", &out->fault); !s.ok()) {
      return s;
    }
    // Must wait until deviceApi has been read above; the order of the keys in the JSON thus makes
    // no difference.
    if (!out->device_api) {
      return Bad(where, "a \"fault\" needs a device API, but \"deviceApi\" is false");
    }
  }
  return absl::OkStatus();
}

// The list of texts at `key` into `out`; left alone when `key` is absent.
absl::Status GetTexts(const Value& obj, const char* key, const std::string& where,
                      std::vector<std::string>* out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return absl::OkStatus();
  const Value& list = it->value;
  const std::string not_texts = absl::StrCat(Quote(key), " must be a list of texts, not ");
  if (!list.IsArray()) return Bad(where, not_texts + TypeName(list));
  for (const Value& item : list.GetArray()) {
    if (!item.IsString()) return Bad(where, absl::StrCat(not_texts, "a list with ", TypeName(item)));
    // Passing the length keeps a text whole even if it contains a NUL. Items are added to what out
    // already holds.
    out->emplace_back(item.GetString(), item.GetStringLength());
  }
  return absl::OkStatus();
}

// Keeps two paths: named includes the uid for messages about the user, while where stays bare, so
// that a device's path reads users[0].devices[1].
absl::Status ParseUser(const Value& v, std::string where, RegistryUser* out) {
  if (!v.IsObject()) return Bad(where, absl::StrCat("must be an object, not ", TypeName(v)));
  if (absl::Status s = GetText(v, "uid", where, &out->uid); !s.ok()) return s;
  // CanBeCaller accepts empty text, so this needs a check of its own.
  if (out->uid.empty()) return Bad(where, "\"uid\" is missing or empty");
  std::string named = absl::StrCat(where, " (", Quote(out->uid), ")");
  if (!CanBeCaller(out->uid)) {
    return Bad(named, "\"uid\" must be printable ASCII, as gRPC metadata (x-zdlapi-uid) "
                      "carries it");
  }
  if (absl::Status s = OnlyKeys(v, named, {"uid", "role", "nickname", "avatar", "phoneNumbers",
                                           "hasAppInstallPermission", "devices"});
      !s.ok()) {
    return s;
  }
  // Preset, so that a user without "role" is not an admin.
  std::string role = "user";
  if (absl::Status s = GetText(v, "role", named, &role); !s.ok()) return s;
  if (role != "user" && role != "admin") {
    return Bad(named, "\"role\" must be \"user\" or \"admin\"");
  }
  out->admin = role == "admin";
  for (absl::Status s : {GetText(v, "nickname", named, &out->nickname),
                         GetText(v, "avatar", named, &out->avatar),
                         GetTexts(v, "phoneNumbers", named, &out->phone_numbers),
                         GetBool(v, "hasAppInstallPermission", named,
                                 &out->has_app_install_permission)}) {
    if (!s.ok()) return s;
  }
  auto it = v.FindMember("devices");
  if (it == v.MemberEnd()) return absl::OkStatus();
  if (!it->value.IsArray()) {
    return Bad(named, absl::StrCat("\"devices\" must be an array, not ", TypeName(it->value)));
  }
  // The set is new for each user: an id may not repeat within one user, but two users may list the
  // same id.
  std::set<std::string> ids;
  for (rapidjson::SizeType i = 0; i < it->value.Size(); ++i) {
    RegistryDevice device;
    if (absl::Status s = ParseDevice(it->value[i], absl::StrCat(where, ".devices[", i, "]"),
                                     &device);
        !s.ok()) {
      return s;
    }
    if (!ids.insert(device.id).second) {
      return Bad(absl::StrCat(where, ".devices[", i, "]"),
                 absl::StrCat("device id ", Quote(device.id), " appears twice for uid ",
                              Quote(out->uid)));
    }
    out->devices.push_back(std::move(device));
  }
  return absl::OkStatus();
}

// Checks names against the protobuf enum, so a value added there is accepted here without a
// change. Names are stored, not numbers. A missing "permissions" is no error and leaves out alone.
absl::Status ParseApp(const Value& v, const std::string& where, Registry* out) {
  if (!v.IsObject()) return Bad(where, absl::StrCat("must be an object, not ", TypeName(v)));
  if (absl::Status s = OnlyKeys(v, where, {"permissions"}); !s.ok()) return s;
  auto it = v.FindMember("permissions");
  if (it == v.MemberEnd()) return absl::OkStatus();
  if (!it->value.IsArray()) {
    return Bad(where, absl::StrCat("\"permissions\" must be a list, not ", TypeName(it->value)));
  }
  const google::protobuf::EnumDescriptor* known =
      ::cloud::zozurid::apis::common::Permission_descriptor();
  for (rapidjson::SizeType i = 0; i < it->value.Size(); ++i) {
    const Value& p = it->value[i];
    std::string at = absl::StrCat(where, ".permissions[", i, "]");
    // IsString comes first because GetString may be called only on text.
    if (!p.IsString() || known->FindValueByName(p.GetString()) == nullptr) {
      std::vector<std::string> names;
      for (int k = 0; k < known->value_count(); ++k) names.push_back(known->value(k)->name());
      return Bad(at, absl::StrCat("must name a permission (", absl::StrJoin(names, ", "), ")"));
    }
    out->app_permissions.emplace_back(p.GetString(), p.GetStringLength());
  }
  return absl::OkStatus();
}

// "users" is the one required section, though its array may be empty; the others are read only
// when present.
absl::StatusOr<Registry> Parse(absl::string_view text) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(text, &doc); !s.ok()) return s;
  if (!doc.IsObject()) {
    return Bad("", absl::StrCat("the registry must be an object with \"users\", not ",
                                TypeName(doc)));
  }
  if (absl::Status s = OnlyKeys(doc, "", {"users", "app", "stubs", "quotas"}); !s.ok()) return s;
  auto it = doc.FindMember("users");
  if (it == doc.MemberEnd() || !it->value.IsArray()) {
    return Bad("", "\"users\" must be an array of users");
  }
  Registry registry;
  std::set<std::string> uids;
  for (rapidjson::SizeType i = 0; i < it->value.Size(); ++i) {
    RegistryUser user;
    std::string where = absl::StrCat("users[", i, "]");
    if (absl::Status s = ParseUser(it->value[i], where, &user); !s.ok()) return s;
    // insert gives false for a uid already in the set, so the message points to the later of the
    // two entries.
    if (!uids.insert(user.uid).second) {
      return Bad(where, absl::StrCat("uid ", Quote(user.uid), " appears twice"));
    }
    registry.users.push_back(std::move(user));
  }
  if (auto app = doc.FindMember("app"); app != doc.MemberEnd()) {
    if (absl::Status s = ParseApp(app->value, "app", &registry); !s.ok()) return s;
  }
  if (auto stubs = doc.FindMember("stubs"); stubs != doc.MemberEnd()) {
    absl::StatusOr<Stubs> parsed = Stubs::Parse(stubs->value, "stubs");
    if (!parsed.ok()) return parsed.status();
    // Shared and const, so copies of the registry use one set of stubs.
    registry.stubs = std::make_shared<const Stubs>(*std::move(parsed));
  }
  if (auto quotas = doc.FindMember("quotas"); quotas != doc.MemberEnd()) {
    absl::StatusOr<std::vector<MethodQuota>> parsed = ParseMethodQuotas(quotas->value, "quotas");
    if (!parsed.ok()) return parsed.status();
    registry.quotas = *std::move(parsed);
  }
  return registry;
}

}  // namespace

// Accepts bytes 0x20 to 0x7e: a space passes; a tab, a newline or DEL does not. UTF-8 bytes from
// 0x80 up fail the first test where char is signed and the second where it isn't. Empty text
// passes.
bool CanBeCaller(absl::string_view uid) {
  return std::all_of(uid.begin(), uid.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Puts source in front of the message and makes the code InvalidArgument, whatever it was before.
absl::StatusOr<Registry> ParseRegistry(absl::string_view json, absl::string_view source) {
  absl::StatusOr<Registry> registry = Parse(json);
  if (!registry.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(source, ": ", registry.status().message()));
  }
  return registry;
}

namespace {

// `text` read as JSON, then as a `T` by `read(value, where, &out)`.
template <typename T, typename Read>
absl::StatusOr<T> ParseText(absl::string_view text, absl::string_view where, Read read) {
  // doc ends with this call, so read must copy what it keeps, as the readers above do.
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(text, &doc); !s.ok()) return s;
  T out;
  if (absl::Status s = read(doc, std::string(where), &out); !s.ok()) return s;
  return out;
}

}  // namespace

absl::StatusOr<RegistryFault> ParseRegistryFault(absl::string_view text,
                                                 absl::string_view where) {
  return ParseText<RegistryFault>(text, where, ParseFault);
}

// Repeated uids are detected only in Parse, so a caller adding this user to a registry has to
// compare the uid itself.
absl::StatusOr<RegistryUser> ParseRegistryUser(absl::string_view text, absl::string_view where) {
  return ParseText<RegistryUser>(text, where, ParseUser);
}

// Likewise, the id is compared with the user's other devices only in ParseUser.
absl::StatusOr<RegistryDevice> ParseRegistryDevice(absl::string_view text,
                                                   absl::string_view where) {
  return ParseText<RegistryDevice>(text, where, ParseDevice);
}

absl::StatusOr<std::vector<std::string>> ParseAppPermissions(absl::string_view text,
                                                             absl::string_view where) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(text, &doc); !s.ok()) return s;
  // Stricter than the registry's "app" section: the list must be present, though it may be empty.
  // HasMember works only on objects, so any other value skips this test and is refused by
  // ParseApp.
  if (doc.IsObject() && !doc.HasMember("permissions")) {
    return Bad(std::string(where), "\"permissions\" is missing");
  }
  Registry registry;
  if (absl::Status s = ParseApp(doc, std::string(where), &registry); !s.ok()) return s;
  return registry.app_permissions;
}

// Writes the form that ParseFault reads: Hang::kToken gives {"hang":"token"}. Just one kind is
// written; if several were set, the first in the order of the branches would win.
std::string RegistryFaultJson(const RegistryFault& f) {
  if (!f.any()) return "null";
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto refusal = [&w](const char* kind, const absl::Status& s) {
    w.Key(kind);
    w.StartObject();
    w.Key("code");
    // Written by name, such as "UNAVAILABLE". The temporary string lives to the end of the
    // statement, and the writer has copied it by then.
    w.String(absl::StatusCodeToString(s.code()).c_str());
    w.Key("message");
    WriteJsonString(w, s.message());
    w.EndObject();
  };
  w.StartObject();
  if (f.offline) {
    w.Key("offline");
    w.Bool(true);
  } else if (f.refuse_token) {
    refusal("refuseToken", *f.refuse_token);
  } else if (f.refuse_notify) {
    refusal("refuseNotify", *f.refuse_notify);
  } else {
    w.Key("hang");
    w.String(f.hang == RegistryFault::Hang::kConnect ? "connect"
             : f.hang == RegistryFault::Hang::kToken ? "token"
                                                     : "notify");
  }
  w.EndObject();
  return buf.GetString();
}

// A read error is returned as it came; a parse error gets the path in front.
absl::StatusOr<Registry> LoadRegistry(const std::string& path) {
  absl::StatusOr<std::string> text = ReadWholeFile(path, "registry");
  if (!text.ok()) return text.status();
  return ParseRegistry(*text, path);
}

}  // namespace boxsim
