/*
 * Reads JSON as messages of a given type and writes messages back as canonical JSON, around the
 * Protocol Buffers JSON library. ReadJsonMessage first walks the value with CheckJsonKeys, which
 * follows the descriptor down through maps, lists and nested messages, and only then lets the
 * library convert it. HasOwnJsonForm marks the types where that walk must stop, as their JSON keys
 * are not field names.
 */
#include "boxsim/stubs/proto_json.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "google/protobuf/util/json_util.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using json::Bad;
using json::Value;

// The library's own reader says only "Cannot find field", without the type:
// the keys are checked here first.
absl::Status CheckJsonKeys(const Value& v, const pb::Descriptor* type, const std::string& where) {
  // A value of the wrong kind passes here, since only keys are checked; ReadJsonMessage or the
  // library refuses it.
  if (!v.IsObject() || HasOwnJsonForm(type)) return absl::OkStatus();
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    absl::string_view key(it->name.GetString(), it->name.GetStringLength());
    const pb::FieldDescriptor* f = FindJsonField(type, key);
    if (f == nullptr) {
      return Bad(where, absl::StrCat("no field ", Quote(key), " in ", type->full_name()));
    }
    if (f->message_type() == nullptr) continue;
    std::string at = absl::StrCat(where, ".", key);
    const Value& fv = it->value;
    // Must come before the test for repeated: a map field is also a repeated field of entry
    // messages, and its JSON keys are data, not field names.
    if (f->is_map()) {
      const pb::FieldDescriptor* value_field = f->message_type()->map_value();
      if (value_field->message_type() == nullptr || !fv.IsObject()) continue;
      for (auto e = fv.MemberBegin(); e != fv.MemberEnd(); ++e) {
        std::string entry = absl::StrCat(at, ".", e->name.GetString());
        if (absl::Status s = CheckJsonKeys(e->value, value_field->message_type(), entry); !s.ok()) {
          return s;
        }
      }
    } else if (f->is_repeated() && fv.IsArray()) {
      // The index joins the path, so a bad key in the third item is reported at a place like
      // "match.items[2]".
      for (rapidjson::SizeType i = 0; i < fv.Size(); ++i) {
        if (absl::Status s = CheckJsonKeys(fv[i], f->message_type(), absl::StrCat(at, "[", i, "]"));
            !s.ok()) {
          return s;
        }
      }
    } else if (absl::Status s = CheckJsonKeys(fv, f->message_type(), at); !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

absl::Status ReadJsonMessage(const Value& v, const pb::Descriptor* type, const std::string& where,
                             pb::Message* out) {
  // Types with a form of their own may be texts, as a Timestamp is, so they go on to the library.
  if (!v.IsObject() && !HasOwnJsonForm(type)) {
    return Bad(where, absl::StrCat("must be an object (a ", type->full_name(), "), not ",
                                   json::TypeName(v)));
  }
  if (absl::Status s = CheckJsonKeys(v, type, where); !s.ok()) return s;
  auto s = pb::util::JsonStringToMessage(json::Write(v), out);
  if (!s.ok()) {
    return Bad(where, absl::StrCat("not a ", type->full_name(), ": ", s.message().as_string()));
  }
  return absl::OkStatus();
}

std::string CanonicalJson(const pb::Message& m) {
  pb::util::JsonPrintOptions o;
  o.always_print_primitive_fields = true;
  std::string out;
  (void)pb::util::MessageToJsonString(m, &out, o);
  return out;
}

rapidjson::Document CanonicalRequest(const pb::Message& request) {
  rapidjson::Document doc;
  doc.Parse(CanonicalJson(request).c_str());
  return doc;
}

bool HasOwnJsonForm(const pb::Descriptor* type) {
  // The final dot keeps out packages whose names merely begin alike.
  return absl::StartsWith(type->full_name(), "google.protobuf.");
}

const pb::FieldDescriptor* FindJsonField(const pb::Descriptor* type, absl::string_view key) {
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

}  // namespace boxsim
