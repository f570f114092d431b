/*
 * Builds the JSON that describes the gateway's methods, driven by protobuf descriptors.
 * MethodsJson walks the services and writes one object per method, taking its access fields from
 * the scontext option and its sample request from TemplateJson. WriteTemplate and WriteSample call
 * each other to descend through nested messages, sharing one writer and a depth that bounds the
 * descent.
 */
#include "boxsim/gateway/methods.h"

#include "absl/strings/match.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/gateway/access.h"
#include "common/security_context.pb.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

namespace pb = ::google::protobuf;
namespace common = ::cloud::zozurid::apis::common;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

namespace {

void Text(Writer& w, const std::string& s) { WriteJsonString(w, s); }

void WriteTemplate(Writer& w, const pb::Descriptor* type, int depth);

// A sample value of the field's type, one element of a list or map.
void WriteSample(Writer& w, const pb::FieldDescriptor* f, int depth) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      // Bytes are base64 text in Protocol Buffers JSON, so "text" would be read as encoded data;
      // the empty string is simply no bytes.
      Text(w, f->type() == pb::FieldDescriptor::TYPE_BYTES ? "" : "text");
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(false);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      Text(w, "0");  // 64-bit numbers are texts in Protocol Buffers JSON
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // The first declared value, which need not be the one numbered 0 in a proto2 enum.
      Text(w, f->enum_type()->value(0)->name());
      break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // Only entering a message adds a level; lists and maps pass their depth on unchanged.
      WriteTemplate(w, f->message_type(), depth + 1);
      break;
    default:
      // 32-bit integers, floats and doubles, which JSON carries as plain numbers.
      w.Int(0);
  }
}

// Writes exactly one JSON value for the type, at depth 0 for the outermost message. Fields are
// written at depths 0 to 3, and a message at depth 4 is just {}. A type whose only field "a" is of
// its own type thus gives {"a":{"a":{"a":{"a":{}}}}}.
void WriteTemplate(Writer& w, const pb::Descriptor* type, int depth) {
  const std::string& name = type->full_name();
  // These types have a string form in Protocol Buffers JSON, so writing their fields as an object
  // would not parse. The checks must precede the general prefix test below, which would turn them
  // into null.
  if (name == "google.protobuf.Timestamp") return Text(w, "1970-01-01T00:00:00Z");
  if (name == "google.protobuf.Duration") return Text(w, "0s");
  if (name == "google.protobuf.FieldMask") return Text(w, "");
  if (absl::StartsWith(name, "google.protobuf.") && name != "google.protobuf.Empty" &&
      name != "google.protobuf.Any") {
    w.Null();  // wrappers, Struct, Value: null leaves them unset
    return;
  }
  w.StartObject();
  // Deeper levels stay empty, so that a recursive type ends.
  for (int i = 0; depth < 4 && i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    // Leaves {}: the JSON form of Any uses "@type", not the names of its declared fields.
    if (name == "google.protobuf.Any") break;
    w.Key(f->json_name().c_str());
    // Tested before is_repeated, which is also true of a map field and would give an array of
    // entries.
    if (f->is_map()) {
      w.StartObject();
      const pb::FieldDescriptor* key = f->message_type()->map_key();
      // JSON object keys are strings, whatever the key type: a map from int32 to string becomes
      // {"0":"text"}.
      w.Key(key->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING ? "key"
            : key->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL  ? "false"
                                                                    : "0");
      WriteSample(w, f->message_type()->map_value(), depth);
      w.EndObject();
    } else if (f->is_repeated()) {
      w.StartArray();
      WriteSample(w, f, depth);
      w.EndArray();
    } else {
      WriteSample(w, f, depth);
    }
  }
  w.EndObject();
}

}  // namespace

std::string TemplateJson(const pb::Descriptor* type) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteTemplate(w, type, 0);
  return std::string(buf.GetString(), buf.GetSize());
}

std::string MethodsJson() {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("services");
  w.StartArray();
  for (const pb::ServiceDescriptor* s : GatewayServices()) {
    w.StartObject();
    w.Key("name");
    Text(w, s->full_name());
    w.Key("methods");
    w.StartArray();
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      w.StartObject();
      w.Key("name");
      Text(w, MethodName(*m));
      w.Key("method");
      Text(w, m->name());
      w.Key("clientStreaming");
      w.Bool(m->client_streaming());
      w.Key("serverStreaming");
      w.Bool(m->server_streaming());
      w.Key("requestType");
      Text(w, m->input_type()->full_name());
      w.Key("replyType");
      Text(w, m->output_type()->full_name());
      // Fresh for each method, so one without the annotation lists no permissions rather than
      // those of the method before.
      common::SecurityContextRequire r;
      const bool annotated = m->options().HasExtension(common::scontext);
      if (annotated) r = m->options().GetExtension(common::scontext);
      w.Key("required");
      Text(w, annotated ? RequirementWords(r) : "");
      w.Key("permissions");
      w.StartArray();
      for (int p : r.require_permissions()) {
        const pb::EnumValueDescriptor* v = common::Permission_descriptor()->FindValueByNumber(p);
        // A number that the enum does not name is shown as its digits, so the requirement stays
        // visible.
        Text(w, v != nullptr ? v->name() : std::to_string(p));
      }
      w.EndArray();
      w.Key("userClass");
      Text(w, r.require_user_class() == common::ANY_USER
                  ? ""
                  : common::UserClass_Name(r.require_user_class()));
      w.Key("notJudged");
      w.StartArray();
      if (r.require_from_backend()) Text(w, "from backend only");
      if (r.disable_behalf_of_uid()) Text(w, "not on behalf of another user");
      w.EndArray();
      w.Key("template");
      std::string t = TemplateJson(m->input_type());
      // Already JSON, so it is spliced in as it stands; Text would turn it into one quoted string.
      w.RawValue(t.data(), t.size(), rapidjson::kObjectType);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace boxsim
