/*
 * Turns registry JSON into Registry structs and faults back into JSON. Parsing goes down level by
 * level, from the document to users, devices and faults, and each level hands its place in the
 * text, such as "users[0].devices[2]", to the next for use in errors. The first error stops the
 * parse, so a caller gets a whole registry or none. Optional keys that are absent leave the
 * struct's own defaults alone, while unknown keys are refused, which catches misspelt ones.
 */
#include "boxsim/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/text.h"
#include "rapidjson/document.h"
#include "rapidjson/error/en.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

namespace {

using Value = rapidjson::Value;

// Errors carry the place they refer to; the caller puts the source in front.
absl::Status Bad(const std::string& where, const std::string& what) {
  // An empty `where` means the document as a whole, and then the message stands without a prefix.
  return absl::InvalidArgumentError(where.empty() ? what : absl::StrCat(where, ": ", what));
}

std::string Key(absl::string_view key) { return Quote(key); }

const char* TypeName(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    // RapidJSON has no single boolean type; true and false are types of their own.
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "a boolean";
    case rapidjson::kObjectType: return "an object";
    case rapidjson::kArrayType: return "an array";
    case rapidjson::kStringType: return "a text";
    case rapidjson::kNumberType: return "a number";
  }
  return "a value";
}

// Checks that `obj` has only the keys `allowed` (and "comment").
absl::Status OnlyKeys(const Value& obj, const std::string& where,
                      const std::vector<absl::string_view>& allowed) {
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    absl::string_view key(it->name.GetString(), it->name.GetStringLength());
    // "comment" passes in every object checked here, with a value of whatever type, since JSON has
    // no comments of its own.
    if (key == "comment") continue;
    bool known = false;
    for (absl::string_view a : allowed) known = known || a == key;
    if (!known) {
      std::vector<std::string> quoted;
      for (absl::string_view a : allowed) quoted.push_back(Key(a));
      return Bad(where, absl::StrCat("unknown key ", Key(key), " (known keys: ",
                                     absl::StrJoin(quoted, ", "), ")"));
    }
  }
  return absl::OkStatus();
}

absl::Status GetText(const Value& obj, const char* key, const std::string& where,
                     std::string* out) {
  auto it = obj.FindMember(key);
  // An absent key is no error and leaves `*out` as it was, so callers set their default first. An
  // explicit null counts as present and is refused.
  if (it == obj.MemberEnd()) return absl::OkStatus();
  if (!it->value.IsString()) {
    return Bad(where, absl::StrCat(Key(key), " must be a text, not ", TypeName(it->value)));
  }
  out->assign(it->value.GetString(), it->value.GetStringLength());
  return absl::OkStatus();
}

absl::Status GetBool(const Value& obj, const char* key, const std::string& where,
                     bool* out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return absl::OkStatus();
  // Strict on purpose of the format: neither 1 nor the text "true" passes for a boolean.
  if (!it->value.IsBool()) {
    return Bad(where, absl::StrCat(Key(key), " must be true or false, not ",
                                   TypeName(it->value)));
  }
  *out = it->value.GetBool();
  return absl::OkStatus();
}

std::string CodeNames() {
  std::vector<std::string> names;
  // 1 to 16 are the gRPC codes other than OK, and absl::StatusCode uses the same numbers.
  for (int c = 1; c <= 16; ++c) {
    names.push_back(absl::StatusCodeToString(static_cast<absl::StatusCode>(c)));
  }
  return absl::StrJoin(names, ", ");
}

// {"code": NAME-or-NUMBER, "message": TEXT} into `out`.  (A StatusOr of a
// Status would take an error for a value.)
absl::Status ParseRefusal(const Value& v, const std::string& where,
                          std::optional<absl::Status>* out) {
  if (!v.IsObject()) {
    return Bad(where, absl::StrCat("must be an object with \"code\" and \"message\", not ",
                                   TypeName(v)));
  }
  if (absl::Status s = OnlyKeys(v, where, {"code", "message"}); !s.ok()) return s;
  auto code_it = v.FindMember("code");
  if (code_it == v.MemberEnd()) return Bad(where, "\"code\" is missing");
  const Value& code = code_it->value;
  // Stays -1 for an unknown name and for values that are not whole numbers in int range, so that
  // the one range check below refuses them all. "NOT_FOUND" matches at c = 5 and gives the same
  // result as the number 5; "OK" and 0 are both refused, since a refusal has to be an error.
  int number = -1;
  if (code.IsInt()) {
    number = code.GetInt();
  } else if (code.IsString()) {
    absl::string_view name(code.GetString(), code.GetStringLength());
    for (int c = 1; c <= 16; ++c) {
      if (absl::StatusCodeToString(static_cast<absl::StatusCode>(c)) == name) number = c;
    }
  }
  if (number < 1 || number > 16) {
    return Bad(where, absl::StrCat("\"code\" must name a gRPC status other than OK (",
                                   CodeNames(), ") or be its number 1 to 16"));
  }
  // The default has to be in place before GetText, which overwrites it only when "message" is
  // there.
  std::string message = "refused by the registry's fault";
  if (absl::Status s = GetText(v, "message", where, &message); !s.ok()) return s;
  *out = absl::Status(static_cast<absl::StatusCode>(number), message);
  return absl::OkStatus();
}

absl::Status ParseFault(const Value& v, const std::string& where, RegistryFault* out) {
  if (!v.IsObject()) return Bad(where, absl::StrCat("must be an object, not ", TypeName(v)));
  static const std::vector<absl::string_view> kKinds = {"offline", "refuseToken",
                                                        "refuseNotify", "hang"};
  if (absl::Status s = OnlyKeys(v, where, kKinds); !s.ok()) return s;
  int kinds = 0;
  // Each HasMember adds 0 or 1. {"offline": true, "hang": "token"} gives 2 and {"comment": "x"}
  // gives 0, and both are refused. The chain below can therefore test the kinds one after another
  // without hiding a second one.
  for (absl::string_view k : kKinds) kinds += v.HasMember(std::string(k).c_str());
  if (kinds != 1) {
    return Bad(where, "must name exactly one of \"offline\", \"refuseToken\", "
                      "\"refuseNotify\" and \"hang\"");
  }
  if (v.HasMember("offline")) {
    // false is refused too: a device without this fault leaves out "fault" altogether.
    if (!v["offline"].IsTrue()) return Bad(where, "\"offline\" must be true");
    out->offline = true;
  } else if (v.HasMember("refuseToken")) {
    return ParseRefusal(v["refuseToken"], where + ".refuseToken", &out->refuse_token);
  } else if (v.HasMember("refuseNotify")) {
    return ParseRefusal(v["refuseNotify"], where + ".refuseNotify", &out->refuse_notify);
  } else {
    const Value& h = v["hang"];
    // A value that is not a text becomes an empty view, which matches no name and so ends in the
    // same error as an unknown one.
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

absl::Status ParseDevice(const Value& v, std::string where, RegistryDevice* out) {
  if (!v.IsObject()) return Bad(where, absl::StrCat("must be an object, not ", TypeName(v)));
  // The id is read before the key check so that every later error can name the device as well as
  // its index.
  if (absl::Status s = GetText(v, "id", where, &out->id); !s.ok()) return s;
  if (out->id.empty()) return Bad(where, "\"id\" is missing or empty");
  where = absl::StrCat(where, " (", Quote(out->id), ")");
  if (absl::Status s = OnlyKeys(v, where, {"id", "name", "remarkName", "model", "online",
                                           "mobile", "tv", "deviceApi", "fault"});
      !s.ok()) {
    return s;
  }
  // The braces run all seven reads, in order, before the loop looks at the first result. `*out`
  // may thus be partly filled when an error is returned, and the caller drops it then.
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
    // Has to come after "deviceApi" has been read above. The place of "fault" and "deviceApi" in
    // the JSON text makes no difference.
    if (!out->device_api) {
      return Bad(where, "a \"fault\" needs a device API, but \"deviceApi\" is false");
    }
  }
  return absl::OkStatus();
}

absl::Status ParseUser(const Value& v, std::string where, RegistryUser* out) {
  if (!v.IsObject()) return Bad(where, absl::StrCat("must be an object, not ", TypeName(v)));
  if (absl::Status s = GetText(v, "uid", where, &out->uid); !s.ok()) return s;
  if (out->uid.empty()) return Bad(where, "\"uid\" is missing or empty");
  // `named` is for errors about the user itself. Devices are given the shorter `where`, so that
  // their path reads "users[0].devices[2]" without the uid in the middle.
  std::string named = absl::StrCat(where, " (", Quote(out->uid), ")");
  if (absl::Status s = OnlyKeys(v, named, {"uid", "devices"}); !s.ok()) return s;
  auto it = v.FindMember("devices");
  // A user without "devices" is valid and simply has none.
  if (it == v.MemberEnd()) return absl::OkStatus();
  if (!it->value.IsArray()) {
    return Bad(named, absl::StrCat("\"devices\" must be an array, not ", TypeName(it->value)));
  }
  // Ids have to be unique within one user only; two users may each have a device with the same id.
  std::set<std::string> ids;
  for (rapidjson::SizeType i = 0; i < it->value.Size(); ++i) {
    RegistryDevice device;
    if (absl::Status s = ParseDevice(it->value[i], absl::StrCat(where, ".devices[", i, "]"),
                                     &device);
        !s.ok()) {
      return s;
    }
    // This check must stay ahead of the std::move below, as the error message still needs
    // `device.id`.
    if (!ids.insert(device.id).second) {
      return Bad(absl::StrCat(where, ".devices[", i, "]"),
                 absl::StrCat("device id ", Quote(device.id), " appears twice for uid ",
                              Quote(out->uid)));
    }
    out->devices.push_back(std::move(device));
  }
  return absl::OkStatus();
}

// Parses `json` into `doc`; the error says where in the text it went wrong.
absl::Status ParseJson(absl::string_view json, rapidjson::Document& doc) {
  // RapidJSON checks the encoding of texts only when asked, so without this flag invalid UTF-8
  // would get into the registry. Passing the size means that `json` needs no NUL at its end.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
  if (doc.HasParseError()) {
    size_t offset = std::min(doc.GetErrorOffset(), json.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset; ++i) {
      if (json[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Bad(absl::StrCat("line ", line, ", column ", column),
               rapidjson::GetParseError_En(doc.GetParseError()));
  }
  return absl::OkStatus();
}

absl::StatusOr<Registry> Parse(absl::string_view json) {
  rapidjson::Document doc;
  if (absl::Status s = ParseJson(json, doc); !s.ok()) return s;
  if (!doc.IsObject()) {
    return Bad("", absl::StrCat("the registry must be an object with \"users\", not ",
                                TypeName(doc)));
  }
  // An empty place, as there is nothing above the document to name.
  if (absl::Status s = OnlyKeys(doc, "", {"users"}); !s.ok()) return s;
  auto it = doc.FindMember("users");
  // A missing "users" is an error, but an empty array is a valid registry without users.
  if (it == doc.MemberEnd() || !it->value.IsArray()) {
    return Bad("", "\"users\" must be an array of users");
  }
  Registry registry;
  std::set<std::string> uids;
  for (rapidjson::SizeType i = 0; i < it->value.Size(); ++i) {
    RegistryUser user;
    std::string where = absl::StrCat("users[", i, "]");
    if (absl::Status s = ParseUser(it->value[i], where, &user); !s.ok()) return s;
    // A second entry for a uid is refused, not merged with the first.
    if (!uids.insert(user.uid).second) {
      return Bad(where, absl::StrCat("uid ", Quote(user.uid), " appears twice"));
    }
    registry.users.push_back(std::move(user));
  }
  return registry;
}

}  // namespace

absl::StatusOr<Registry> ParseRegistry(absl::string_view json, absl::string_view source) {
  absl::StatusOr<Registry> registry = Parse(json);
  if (!registry.ok()) {
    // Puts the source in front of the place, as in "box.json: users[1]: ...". Every parse failure
    // has this one code, whatever went wrong.
    return absl::InvalidArgumentError(
        absl::StrCat(source, ": ", registry.status().message()));
  }
  return registry;
}

absl::StatusOr<RegistryFault> ParseRegistryFault(absl::string_view json,
                                                 absl::string_view where) {
  rapidjson::Document doc;
  // Text that is not JSON is reported by line and column alone; `where` appears in errors about
  // the fault's content.
  if (absl::Status s = ParseJson(json, doc); !s.ok()) return s;
  RegistryFault fault;
  if (absl::Status s = ParseFault(doc, std::string(where), &fault); !s.ok()) return s;
  return fault;
}

std::string RegistryFaultJson(const RegistryFault& f) {
  // "null" stands for no fault. ParseRegistryFault does not read it back, since it accepts only an
  // object.
  if (!f.any()) return "null";
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto refusal = [&w](const char* kind, const absl::Status& s) {
    w.Key(kind);
    w.StartObject();
    w.Key("code");
    w.String(absl::StatusCodeToString(s.code()).c_str());
    w.Key("message");
    // message() is a view that need not end in a NUL, hence the explicit size.
    w.String(s.message().data(), static_cast<rapidjson::SizeType>(s.message().size()));
    w.EndObject();
  };
  w.StartObject();
  // Writes one kind only, the first that is set, in keeping with ParseFault, which accepts exactly
  // one.
  if (f.offline) {
    w.Key("offline");
    w.Bool(true);
  } else if (f.refuse_token) {
    refusal("refuseToken", *f.refuse_token);
  } else if (f.refuse_notify) {
    refusal("refuseNotify", *f.refuse_notify);
  } else {
    w.Key("hang");
    // With the other kinds ruled out the fault is taken to be a hang, and a value other than
    // kConnect or kToken is written as "notify".
    w.String(f.hang == RegistryFault::Hang::kConnect ? "connect"
             : f.hang == RegistryFault::Hang::kToken ? "token"
                                                     : "notify");
  }
  w.EndObject();
  return buf.GetString();
}

absl::StatusOr<Registry> LoadRegistry(const std::string& path) {
  // Binary mode keeps the bytes as they are, so the line and column in errors fit the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return absl::NotFoundError(
        absl::StrCat("cannot read registry ", path, ": ", std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return absl::InternalError(absl::StrCat("cannot read registry ", path));
  }
  return ParseRegistry(text.str(), path);
}

}  // namespace boxsim
