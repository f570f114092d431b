#include "boxsim/stubs/template.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/error_details.h"
#include "boxsim/stubs/proto_json.h"
#include "google/protobuf/stubs/strutil.h"
#include "google/protobuf/util/json_util.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using json::Bad;
using json::Value;

namespace {

constexpr int kSingle = -1;  // the place is a field that is no list
constexpr int kAppend = -2;  // the place is a new item at the end of a list

// One step of a path through messages: a field and, in a list, one item
// or, in a map, the value of one key.
struct Step {
  const pb::FieldDescriptor* field = nullptr;
  int index = kSingle;
  std::optional<std::string> key;  // as the canonical JSON writes it
};

// What a value or a place is, to judge whether one can ever fill the other.
struct Kind {
  enum What { kText, kBytes, kInt, kUint, kFloat, kBool, kEnum, kMessage, kList, kMap };
  What what = kText;
  // The field of a list or map; of a single value, the field it is of
  // (null for a metadata text).
  const pb::FieldDescriptor* field = nullptr;

  bool scalar() const { return what < kMessage; }
};

// A single value of field `f` (an item when `f` is a list).
Kind One(const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return {f->type() == pb::FieldDescriptor::TYPE_BYTES ? Kind::kBytes : Kind::kText, f};
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return {Kind::kInt, f};
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return {Kind::kUint, f};
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return {Kind::kFloat, f};
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return {Kind::kBool, f};
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return {Kind::kEnum, f};
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return {Kind::kMessage, f};
}

// The whole value of field `f`.
Kind Whole(const pb::FieldDescriptor* f) {
  if (f->is_map()) return {Kind::kMap, f};
  if (f->is_repeated()) return {Kind::kList, f};
  return One(f);
}

// In the words of the schema: "string", "repeated int64",
// "cloud.zozurid.apis.common.Role", "map<string, bool>".
std::string Name(const Kind& k) {
  if (k.field == nullptr) return "metadata text";
  switch (k.what) {
    case Kind::kList:
      return absl::StrCat("repeated ", Name(One(k.field)));
    case Kind::kMap:
      return absl::StrCat("map<", Name(One(k.field->message_type()->map_key())), ", ",
                          Name(One(k.field->message_type()->map_value())), ">");
    case Kind::kEnum:
      return k.field->enum_type()->full_name();
    case Kind::kMessage:
      return k.field->message_type()->full_name();
    default:
      return k.field->type_name();
  }
}

// Whether a value of kind `from` can ever fill a place of kind `to`: as if
// its canonical JSON were written there, except that a string takes any
// single value as its text.
bool Fits(const Kind& from, const Kind& to) {
  switch (to.what) {
    case Kind::kText:
      return from.scalar();
    case Kind::kBytes:
      return from.what == Kind::kText || from.what == Kind::kBytes;
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      return from.what == Kind::kText || from.what == Kind::kInt || from.what == Kind::kUint ||
             from.what == Kind::kFloat;
    case Kind::kBool:
      return from.what == Kind::kBool || from.what == Kind::kText;
    case Kind::kEnum:
      return from.what == Kind::kEnum || from.what == Kind::kText || from.what == Kind::kInt ||
             from.what == Kind::kUint;
    case Kind::kMessage:
      if (from.what == Kind::kMessage) {
        return from.field->message_type() == to.field->message_type();
      }
      return from.scalar() && HasOwnJsonForm(to.field->message_type());
    case Kind::kList:
      return from.what == Kind::kList && Fits(One(from.field), One(to.field));
    case Kind::kMap: {
      if (from.what != Kind::kMap) return false;
      const pb::Descriptor *a = from.field->message_type(), *b = to.field->message_type();
      return Fits(One(a->map_key()), One(b->map_key())) &&
             Fits(One(a->map_value()), One(b->map_value()));
    }
  }
  return false;
}

// A single value of the call in the form of its canonical JSON: a text
// (texts, bytes in base64, enums by name), a number or true or false.
struct Scalar {
  enum What { kText, kInt, kUint, kDouble, kBool };
  What what = kText;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  bool is_float = false;  // a float, written with a float's digits

  // As it fills a text.
  std::string Text() const {
    switch (what) {
      case kText:
        return text;
      case kInt:
        return absl::StrCat(i);
      case kUint:
        return absl::StrCat(u);
      case kBool:
        return b ? "true" : "false";
      case kDouble:
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
        // The digits that the library's JSON writer gives.
        return is_float ? pb::SimpleFtoa(static_cast<float>(d)) : pb::SimpleDtoa(d);
    }
    return "";
  }
  // As JSON writes it.
  std::string Json() const {
    if (what == kText || (what == kDouble && !std::isfinite(d))) {
      std::string t = Text();
      return json::Write(Value(rapidjson::StringRef(t.data(), t.size())));
    }
    return Text();
  }
  // In a message to people.
  std::string Shown() const { return what == kText ? Quote(text) : Text(); }
};

Scalar ReadScalar(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool item = index >= 0;
  Scalar s;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      s.text = item ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) s.text = absl::Base64Escape(s.text);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      s.what = Scalar::kInt;
      s.i = item ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      s.what = Scalar::kInt;
      s.i = item ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      s.what = Scalar::kUint;
      s.u = item ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      s.what = Scalar::kUint;
      s.u = item ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      s.what = Scalar::kDouble;
      s.is_float = true;
      s.d = item ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      s.what = Scalar::kDouble;
      s.d = item ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      s.what = Scalar::kBool;
      s.b = item ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const int n = item ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // By name; a number that the enum does not name, as a number.
      if (const pb::EnumValueDescriptor* e = f->enum_type()->FindValueByNumber(n)) {
        s.text = e->name();
      } else {
        s.what = Scalar::kInt;
        s.i = n;
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return s;
}

// What a placeholder gives in one call.
struct Got {
  enum What { kNothing, kScalar, kMessage, kField };
  What what = kNothing;
  Scalar scalar;
  const pb::Message* message = nullptr;        // kMessage; kField: the field's owner
  const pb::FieldDescriptor* field = nullptr;  // kField: a whole list or map
};

Got OfScalar(Scalar s) {
  Got g;
  g.what = Got::kScalar;
  g.scalar = std::move(s);
  return g;
}

Got OfMessage(const pb::Message* m) {
  Got g;
  g.what = Got::kMessage;
  g.message = m;
  return g;
}

// Field `f` of `m`, or its item `index`, as a value.
Got Item(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  if (f->message_type() != nullptr) {
    return OfMessage(index >= 0 ? &r->GetRepeatedMessage(m, f, index) : &r->GetMessage(m, f));
  }
  return OfScalar(ReadScalar(m, f, index));
}

// The entry of map field `f` of `m` whose key writes as `key`; -1 when none.
int FindEntry(const pb::Message& m, const pb::FieldDescriptor* f, const std::string& key) {
  const pb::Reflection* r = m.GetReflection();
  const pb::FieldDescriptor* key_field = f->message_type()->map_key();
  for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
    if (ReadScalar(r->GetRepeatedMessage(m, f, i), key_field, kSingle).Text() == key) return i;
  }
  return -1;
}

// A map key as the canonical JSON writes it, from `written`; false when
// `written` cannot be a key of this type.
bool CanonicalKey(absl::string_view written, const pb::FieldDescriptor* key_field,
                  std::string* out) {
  switch (key_field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      *out = std::string(written);
      return true;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      *out = std::string(written);
      return written == "true" || written == "false";
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      int64_t n;
      if (!absl::SimpleAtoi(written, &n)) return false;
      *out = absl::StrCat(n);
      return key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64 ||
             std::in_range<int32_t>(n);
    }
    default: {
      uint64_t n;
      if (!absl::SimpleAtoi(written, &n)) return false;
      *out = absl::StrCat(n);
      return key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT64 ||
             std::in_range<uint32_t>(n);
    }
  }
}

bool GoodMetadataKey(absl::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool PrintableAscii(absl::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Where a placeholder takes its value from.
struct Source {
  std::string written;  // "{{request.items.0.name}}"
  bool metadata = false;
  std::string key;         // of the metadata entry
  std::vector<Step> path;  // into the request
  Kind kind;               // of the value it gives
};

// The value of `s` in a call.  Whatever is absent (a message field that is
// not set, an item past the end of a list, a map key or a metadata entry
// that the call lacks) gives nothing.
Got Resolve(const Source& s, const pb::Message& request, const Metadata& metadata) {
  if (s.metadata) {
    for (const auto& [key, value] : metadata) {
      if (key == s.key) {
        Scalar text;
        text.text = value;
        return OfScalar(std::move(text));
      }
    }
    return {};
  }
  const pb::Message* m = &request;
  for (size_t i = 0; i < s.path.size(); ++i) {
    const Step& step = s.path[i];
    const pb::FieldDescriptor* f = step.field;
    const pb::Reflection* r = m->GetReflection();
    const pb::Message* next;
    if (step.key) {
      const int e = FindEntry(*m, f, *step.key);
      if (e < 0) return {};
      const pb::Message& entry = r->GetRepeatedMessage(*m, f, e);
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      if (value->message_type() == nullptr) return OfScalar(ReadScalar(entry, value, kSingle));
      next = &entry.GetReflection()->GetMessage(entry, value);
    } else if (f->is_repeated()) {
      if (step.index < 0) {
        Got whole;
        whole.what = Got::kField;
        whole.message = m;
        whole.field = f;
        return whole;
      }
      if (step.index >= r->FieldSize(*m, f)) return {};
      if (f->message_type() == nullptr) return OfScalar(ReadScalar(*m, f, step.index));
      next = &r->GetRepeatedMessage(*m, f, step.index);
    } else if (f->message_type() != nullptr) {
      if (!r->HasField(*m, f)) return {};
      next = &r->GetMessage(*m, f);
    } else {
      if (f->has_presence() && !r->HasField(*m, f)) return {};
      return OfScalar(ReadScalar(*m, f, kSingle));
    }
    m = next;
  }
  return OfMessage(m);
}

// "a.b.0.c" into `steps` from `type`, and the kind of value it ends at.
// The error says what is wrong with the path.
absl::Status ParsePath(absl::string_view path, const pb::Descriptor* type,
                       std::vector<Step>* steps, Kind* kind) {
  std::vector<absl::string_view> names = absl::StrSplit(path, '.');
  std::string at;  // the path so far
  Kind k{Kind::kMessage, nullptr};
  const pb::Descriptor* t = type;
  for (size_t i = 0; i < names.size();) {
    absl::string_view name = names[i++];
    // The request itself is an object of its fields, even an Empty.
    if (t == nullptr || (t != type && HasOwnJsonForm(t))) {
      return absl::InvalidArgumentError(
          absl::StrCat(at, " is a ", Name(k), ", which has no field ", Quote(name)));
    }
    const pb::FieldDescriptor* f = FindJsonField(t, name);
    if (f == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat("no field ", Quote(name), " in ", t->full_name()));
    }
    at = at.empty() ? std::string(name) : absl::StrCat(at, ".", name);
    Step step{f};
    k = Whole(f);
    if (f->is_repeated() && i < names.size()) {
      absl::string_view sub = names[i++];
      if (f->is_map()) {
        std::string key;
        if (!CanonicalKey(sub, f->message_type()->map_key(), &key)) {
          return absl::InvalidArgumentError(
              absl::StrCat(Quote(sub), " is not a key of ", at, ", a ", Name(k)));
        }
        step.key = std::move(key);
        k = One(f->message_type()->map_value());
      } else {
        int index;
        if (sub.empty() || !std::all_of(sub.begin(), sub.end(), absl::ascii_isdigit) ||
            !absl::SimpleAtoi(sub, &index)) {
          return absl::InvalidArgumentError(absl::StrCat(
              Quote(sub), " is not an index of ", at, ", a ", Name(k), " (0, 1, ...)"));
        }
        step.index = index;
        k = One(f);
      }
      at = absl::StrCat(at, ".", sub);
    }
    t = k.what == Kind::kMessage ? k.field->message_type() : nullptr;
    steps->push_back(std::move(step));
  }
  *kind = k;
  return absl::OkStatus();
}

const char kForms[] =
    "write {{request.PATH}}, {{metadata.KEY}}, or {{\"{{\"}} for a literal \"{{\"";

}  // namespace

std::string EscapeTemplate(absl::string_view text) {
  return absl::StrReplaceAll(text, {{"{{", "{{\"{{\"}}"}});
}

// A text of the stub: literal parts and placeholders.
struct StubTemplate::Text {
  struct Part {
    std::string literal;
    std::optional<Source> source;
  };
  std::string written;  // as the stub gives it
  std::vector<Part> parts;

  bool exact() const { return parts.size() == 1 && parts[0].source; }
  bool literal() const {
    return std::none_of(parts.begin(), parts.end(), [](const Part& p) { return p.source; });
  }

  // Reads `s`; errors begin with `where`.  In a run of more than two "{",
  // the last two open the placeholder: "{{{request.uid}}}" is the uid
  // between braces.
  absl::Status Parse(absl::string_view s, const pb::Descriptor* request, const std::string& where) {
    written = std::string(s);
    std::string literal;
    auto flush = [&] {
      if (!literal.empty()) parts.push_back({std::move(literal), std::nullopt});
      literal.clear();
    };
    size_t i = 0;
    for (;;) {
      size_t open = s.find("{{", i);
      if (open == absl::string_view::npos) break;
      while (open + 2 < s.size() && s[open + 2] == '{') ++open;
      absl::StrAppend(&literal, s.substr(i, open - i));
      const size_t close = s.find("}}", open + 2);
      if (close == absl::string_view::npos) {
        return Bad(where, absl::StrCat("\"{{\" without \"}}\" in ", Quote(s), ": ", kForms));
      }
      absl::string_view inner = s.substr(open + 2, close - open - 2);
      i = close + 2;
      if (inner == "\"{{\"") {
        literal.append("{{");
        continue;
      }
      Source src;
      src.written = absl::StrCat("{{", inner, "}}");
      absl::string_view rest = inner;
      if (absl::ConsumePrefix(&rest, "metadata.")) {
        if (!GoodMetadataKey(rest)) {
          return Bad(where, absl::StrCat(src.written, ": ", Quote(rest), " is not a metadata key "
                                         "(lower-case letters, digits, \"-\", \"_\", \".\")"));
        }
        src.metadata = true;
        src.key = std::string(rest);
        src.kind = Kind{Kind::kText, nullptr};
      } else if (absl::ConsumePrefix(&rest, "request.")) {
        if (absl::Status s = ParsePath(rest, request, &src.path, &src.kind); !s.ok()) {
          return Bad(where, absl::StrCat(src.written, ": ", s.message()));
        }
      } else {
        return Bad(where, absl::StrCat(Quote(src.written), " is not a placeholder: ", kForms));
      }
      flush();
      parts.push_back({"", std::move(src)});
    }
    absl::StrAppend(&literal, s.substr(i));
    flush();
    return absl::OkStatus();
  }

  // Checks that it can fill a place of kind `place` (a text, for a place
  // outside the messages).
  absl::Status Check(const Kind& place, const std::string& where) const {
    if (exact()) {
      const Source& src = *parts[0].source;
      if (!Fits(src.kind, place)) {
        return Bad(where, absl::StrCat(src.written, " (", Name(src.kind), ") cannot fill ",
                                       place.field == nullptr ? "a text" : Name(place)));
      }
      return absl::OkStatus();
    }
    for (const Part& p : parts) {
      if (p.source && !p.source->kind.scalar()) {
        return Bad(where, absl::StrCat(p.source->written, " (", Name(p.source->kind),
                                       ") cannot be part of a text"));
      }
    }
    if (!Fits(Kind{Kind::kText, nullptr}, place)) {
      return Bad(where, absl::StrCat("a text cannot fill ", Name(place),
                                     "; only a text that is one placeholder can"));
    }
    return absl::OkStatus();
  }

  std::string Literal() const {
    std::string out;
    for (const Part& p : parts) out += p.literal;
    return out;
  }

  // The text in a call into `out`; a placeholder that gives nothing adds
  // nothing.  False, and `out` cut short, as soon as the text would pass
  // `limit` bytes: no longer text is ever made.
  bool Render(const pb::Message& request, const Metadata& metadata, size_t limit,
              std::string* out) const {
    out->clear();
    for (const Part& p : parts) {
      std::string value;
      if (p.source) {
        Got g = Resolve(*p.source, request, metadata);
        if (g.what == Got::kScalar) value = g.scalar.Text();
      }
      const std::string& part = p.source ? value : p.literal;
      if (part.size() > limit - out->size()) return false;
      out->append(part);
    }
    return true;
  }
};

namespace {

// A templated text in a reply and where it sits.
struct Spot {
  std::string where;       // "stubs[0].replies[1].info.total"
  std::vector<Step> path;  // from the reply; the last step is the place
  StubTemplate::Text text;
};

}  // namespace

struct StubTemplate::Reply {
  std::string where;                  // "stubs[0].replies[1]"
  std::unique_ptr<pb::Message> base;  // with sample values in the spots
  std::vector<Spot> spots;
  // What every rendering of it takes at least: the base, less what its
  // sample values may take (a tag and an empty length, 6 bytes at most).
  size_t fixed = 0;
};

namespace {

// A value of kind `k` that the library's JSON reader takes, to stand in for
// a placeholder while the reply is checked.
Value Sample(const Kind& k, rapidjson::Document::AllocatorType& a) {
  switch (k.what) {
    case Kind::kText:
    case Kind::kBytes:
      return Value("");
    case Kind::kBool:
      return Value(false);
    case Kind::kList:
      return Value(rapidjson::kArrayType);
    case Kind::kMap:
      return Value(rapidjson::kObjectType);
    case Kind::kMessage: {
      if (!HasOwnJsonForm(k.field->message_type())) return Value(rapidjson::kObjectType);
      // The JSON form of the type's default ("1970-01-01T00:00:00Z", "0s", ...).
      std::string text;
      const pb::Message* prototype =
          pb::MessageFactory::generated_factory()->GetPrototype(k.field->message_type());
      rapidjson::Document doc;
      if (prototype == nullptr || !pb::util::MessageToJsonString(*prototype, &text).ok() ||
          doc.Parse(text.c_str()).HasParseError()) {
        return Value();
      }
      return Value(doc, a);
    }
    default:
      return Value(0);
  }
}

template <typename T>
bool ToNumber(const Scalar& s, T* out) {
  if constexpr (std::is_floating_point_v<T>) {
    double d;
    switch (s.what) {
      case Scalar::kInt:
        d = static_cast<double>(s.i);
        break;
      case Scalar::kUint:
        d = static_cast<double>(s.u);
        break;
      case Scalar::kDouble:
        d = s.d;
        break;
      case Scalar::kText:
        if (s.text == "NaN") {
          d = std::numeric_limits<double>::quiet_NaN();
        } else if (s.text == "Infinity" || s.text == "-Infinity") {
          d = s.text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        } else if (!absl::SimpleAtod(s.text, &d) || !std::isfinite(d)) {
          return false;
        }
        break;
      default:
        return false;
    }
    if (std::is_same_v<T, float> && std::isfinite(d) &&
        std::abs(d) > std::numeric_limits<float>::max()) {
      return false;
    }
    *out = static_cast<T>(d);
    return true;
  } else {
    switch (s.what) {
      case Scalar::kInt:
        if (!std::in_range<T>(s.i)) return false;
        *out = static_cast<T>(s.i);
        return true;
      case Scalar::kUint:
        if (!std::in_range<T>(s.u)) return false;
        *out = static_cast<T>(s.u);
        return true;
      case Scalar::kDouble:
        // max() + 1.0 is a power of two, exact as a double.
        if (std::trunc(s.d) != s.d || s.d < static_cast<double>(std::numeric_limits<T>::min()) ||
            s.d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
          return false;
        }
        *out = static_cast<T>(s.d);
        return true;
      case Scalar::kText:
        return absl::SimpleAtoi(s.text, out);
      default:
        return false;
    }
  }
}

// Sets field `f` of `m` (at `index`: kSingle, kAppend or an item) to `s`,
// converted as the library's JSON reader converts a JSON value, which it
// would do only through reading JSON text, per call; says why not when it
// cannot.
std::string PutScalar(pb::Message* m, const pb::FieldDescriptor* f, int index, const Scalar& s) {
  const pb::Reflection* r = m->GetReflection();
#define BOXSIM_PUT(Type, value)                                       \
  (index == kSingle   ? r->Set##Type(m, f, value)                     \
   : index == kAppend ? r->Add##Type(m, f, value)                     \
                      : r->SetRepeated##Type(m, f, index, value))
#define BOXSIM_PUT_NUMBER(Type, T)          \
  {                                         \
    T v;                                    \
    if (!ToNumber(s, &v)) break;            \
    BOXSIM_PUT(Type, v);                    \
    return "";                              \
  }
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      if (f->type() != pb::FieldDescriptor::TYPE_BYTES) {
        BOXSIM_PUT(String, s.Text());
        return "";
      }
      std::string bytes;
      if (s.what != Scalar::kText ||
          !(absl::Base64Unescape(s.text, &bytes) || absl::WebSafeBase64Unescape(s.text, &bytes))) {
        return "not bytes in base64";
      }
      BOXSIM_PUT(String, std::move(bytes));
      return "";
    }
    case pb::FieldDescriptor::CPPTYPE_INT32:
      BOXSIM_PUT_NUMBER(Int32, int32_t)
    case pb::FieldDescriptor::CPPTYPE_INT64:
      BOXSIM_PUT_NUMBER(Int64, int64_t)
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      BOXSIM_PUT_NUMBER(UInt32, uint32_t)
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      BOXSIM_PUT_NUMBER(UInt64, uint64_t)
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      BOXSIM_PUT_NUMBER(Float, float)
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      BOXSIM_PUT_NUMBER(Double, double)
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      bool v;
      if (s.what == Scalar::kBool) {
        v = s.b;
      } else if (s.what == Scalar::kText && (s.text == "true" || s.text == "false")) {
        v = s.text == "true";
      } else {
        break;
      }
      BOXSIM_PUT(Bool, v);
      return "";
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      int v;
      if (s.what == Scalar::kText) {
        const pb::EnumValueDescriptor* e = f->enum_type()->FindValueByName(s.text);
        if (e == nullptr) break;
        v = e->number();
      } else if (s.what == Scalar::kDouble || !ToNumber(s, &v)) {
        break;
      }
      BOXSIM_PUT(EnumValue, v);
      return "";
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
#undef BOXSIM_PUT_NUMBER
#undef BOXSIM_PUT
  return absl::StrCat("not a value of ", Name(One(f)));
}

// Puts `g` into field `f` of `m` at `index` (kSingle, kAppend or an item);
// nothing leaves a field unset and an item or map value at its zero value.
std::string PutOne(pb::Message* m, const pb::FieldDescriptor* f, int index, const Got& g) {
  const pb::Reflection* r = m->GetReflection();
  if (g.what == Got::kNothing && index == kSingle) {
    r->ClearField(m, f);
    return "";
  }
  if (f->message_type() != nullptr) {
    pb::Message* to = index == kSingle   ? r->MutableMessage(m, f)
                      : index == kAppend ? r->AddMessage(m, f)
                                         : r->MutableRepeatedMessage(m, f, index);
    to->Clear();
    switch (g.what) {
      case Got::kNothing:
        return "";
      case Got::kMessage:
        if (g.message->GetDescriptor() != to->GetDescriptor()) break;
        to->CopyFrom(*g.message);
        return "";
      case Got::kScalar:
        // A message of a JSON form of its own (a google.protobuf.Timestamp
        // from a text, ...): only the library's reader knows them all.
        if (!pb::util::JsonStringToMessage(g.scalar.Json(), to).ok()) break;
        return "";
      case Got::kField:
        break;
    }
    return absl::StrCat("not a ", f->message_type()->full_name());
  }
  if (g.what == Got::kNothing) {
    Scalar zero;
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
      zero.what = Scalar::kBool;
    } else if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
      zero.what = Scalar::kInt;
    }
    return PutScalar(m, f, index, zero);
  }
  if (g.what != Got::kScalar) return absl::StrCat("not a value of ", Name(One(f)));
  return PutScalar(m, f, index, g.scalar);
}

// Puts `g` into the place that `step` names in `m`.
std::string Put(pb::Message* m, const Step& step, const Got& g) {
  const pb::FieldDescriptor* f = step.field;
  const pb::Reflection* r = m->GetReflection();
  if (step.key) {
    const int e = FindEntry(*m, f, *step.key);
    if (e < 0) return "the map has no such key";
    return PutOne(r->MutableRepeatedMessage(m, f, e), f->message_type()->map_value(), kSingle, g);
  }
  if (step.index >= 0 || !f->is_repeated()) return PutOne(m, f, step.index, g);
  // A whole list or map, from one.
  r->ClearField(m, f);
  if (g.what != Got::kField) return "";
  const pb::Message& from = *g.message;
  const pb::Reflection* fr = from.GetReflection();
  for (int i = 0, n = fr->FieldSize(from, g.field); i < n; ++i) {
    std::string problem;
    if (f->is_map()) {
      const pb::Message& entry = fr->GetRepeatedMessage(from, g.field, i);
      const pb::Descriptor* source = g.field->message_type();
      pb::Message* to = r->AddMessage(m, f);
      problem = PutOne(to, f->message_type()->map_key(), kSingle,
                       Item(entry, source->map_key(), kSingle));
      if (problem.empty()) {
        problem = PutOne(to, f->message_type()->map_value(), kSingle,
                         Item(entry, source->map_value(), kSingle));
      }
    } else {
      problem = PutOne(m, f, kAppend, Item(from, g.field, i));
    }
    if (!problem.empty()) return absl::StrCat("item ", i, ": ", problem);
  }
  return "";
}

// Finds the templated texts of `v`, a message of `type` at `path` in the
// reply, into `out`; each becomes a sample value in `v`, each text that
// holds escapes alone its literal form.  Keys that `type` lacks are left
// to the reply's own check.
absl::Status FindSpots(Value* v, const pb::Descriptor* type, const std::vector<Step>& path,
                       const std::string& where, const pb::Descriptor* request,
                       rapidjson::Document::AllocatorType& a, std::vector<Spot>* spots) {
  if (!v->IsObject()) return absl::OkStatus();
  if (HasOwnJsonForm(type)) {
    if (HasTemplateText(*v)) {
      return Bad(where, absl::StrCat("a ", type->full_name(), " takes no placeholder inside; "
                                     "one placeholder can fill it whole"));
    }
    return absl::OkStatus();
  }
  // The text at `t`, a place of kind `kind` that `step` names.
  auto place = [&](Value* t, Step step, const Kind& kind, const std::string& at) {
    absl::string_view s(t->GetString(), t->GetStringLength());
    if (!absl::StrContains(s, "{{")) return absl::OkStatus();
    StubTemplate::Text text;
    if (absl::Status st = text.Parse(s, request, at); !st.ok()) return st;
    if (text.literal()) {
      t->SetString(text.Literal().c_str(), static_cast<rapidjson::SizeType>(text.Literal().size()),
                   a);
      return absl::OkStatus();
    }
    if (absl::Status st = text.Check(kind, at); !st.ok()) return st;
    *t = Sample(kind, a);
    Spot spot{at, path, std::move(text)};
    spot.path.push_back(std::move(step));
    spots->push_back(std::move(spot));
    return absl::OkStatus();
  };
  for (auto it = v->MemberBegin(); it != v->MemberEnd(); ++it) {
    absl::string_view key(it->name.GetString(), it->name.GetStringLength());
    const pb::FieldDescriptor* f = FindJsonField(type, key);
    if (f == nullptr) continue;
    const std::string at = absl::StrCat(where, ".", key);
    Value& fv = it->value;
    absl::Status s;
    if (fv.IsString()) {
      s = place(&fv, Step{f}, Whole(f), at);
    } else if (f->is_map() && fv.IsObject()) {
      const pb::FieldDescriptor* value_field = f->message_type()->map_value();
      for (auto e = fv.MemberBegin(); e != fv.MemberEnd() && s.ok(); ++e) {
        absl::string_view written(e->name.GetString(), e->name.GetStringLength());
        const std::string entry = absl::StrCat(at, ".", written);
        Step step{f};
        std::string canonical;
        // A key that cannot be one is left to the reply's own check.
        if (!CanonicalKey(written, f->message_type()->map_key(), &canonical)) continue;
        step.key = canonical;
        if (e->value.IsString()) {
          s = place(&e->value, std::move(step), One(value_field), entry);
        } else if (value_field->message_type() != nullptr) {
          std::vector<Step> inner = path;
          inner.push_back(std::move(step));
          s = FindSpots(&e->value, value_field->message_type(), inner, entry, request, a, spots);
        }
      }
    } else if (f->is_repeated() && fv.IsArray()) {
      for (rapidjson::SizeType i = 0; i < fv.Size() && s.ok(); ++i) {
        const std::string item = absl::StrCat(at, "[", i, "]");
        Step step{f, static_cast<int>(i)};
        if (fv[i].IsString()) {
          s = place(&fv[i], std::move(step), One(f), item);
        } else if (f->message_type() != nullptr) {
          std::vector<Step> inner = path;
          inner.push_back(std::move(step));
          s = FindSpots(&fv[i], f->message_type(), inner, item, request, a, spots);
        }
      }
    } else if (f->message_type() != nullptr && !f->is_repeated()) {
      std::vector<Step> inner = path;
      inner.push_back(Step{f});
      s = FindSpots(&fv, f->message_type(), inner, at, request, a, spots);
    }
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

// The bytes that the value at `step` of `m` takes in its encoding, less
// the tags and lengths around it: at most what the encoding grew by when a
// placeholder filled the place.
size_t PlaceSize(const pb::Message& m, const Step& step) {
  auto one = [](const pb::Message& owner, const pb::FieldDescriptor* f, int index) -> size_t {
    const pb::Reflection* r = owner.GetReflection();
    if (f->message_type() != nullptr) {
      return (index >= 0 ? r->GetRepeatedMessage(owner, f, index) : r->GetMessage(owner, f))
          .ByteSizeLong();
    }
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) return 0;  // a few bytes
    std::string scratch;
    return (index >= 0 ? r->GetRepeatedStringReference(owner, f, index, &scratch)
                       : r->GetStringReference(owner, f, &scratch))
        .size();
  };
  const pb::FieldDescriptor* f = step.field;
  if (step.key) {
    const int e = FindEntry(m, f, *step.key);
    if (e < 0) return 0;
    return one(m.GetReflection()->GetRepeatedMessage(m, f, e), f->message_type()->map_value(),
               kSingle);
  }
  if (step.index >= 0 || !f->is_repeated()) return one(m, f, step.index);
  size_t size = 0;
  for (int i = 0, n = m.GetReflection()->FieldSize(m, f); i < n; ++i) size += one(m, f, i);
  return size;
}

// Why rendering stopped: the text or reply at `where` would pass the limit.
absl::Status TooLarge(const std::string& where, absl::string_view what) {
  return absl::InternalError(absl::StrCat(where, ": rendered, ", what, " would take more than the ",
                                          kMaxReplyBytes, " bytes that a gRPC client accepts by "
                                          "default; rendering stopped there"));
}

}  // namespace

bool HasTemplateText(const Value& v) {
  if (v.IsString()) {
    return absl::StrContains(absl::string_view(v.GetString(), v.GetStringLength()), "{{");
  }
  if (v.IsArray()) {
    return std::any_of(v.Begin(), v.End(), [](const Value& e) { return HasTemplateText(e); });
  }
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (HasTemplateText(it->value)) return true;
    }
  }
  return false;
}

StubTemplate::StubTemplate(const pb::MethodDescriptor& method) : method_(method) {}
StubTemplate::~StubTemplate() = default;

bool StubTemplate::empty() const {
  auto none = [](const std::vector<std::unique_ptr<Reply>>& v) {
    return std::all_of(v.begin(), v.end(), [](const auto& r) { return r == nullptr; });
  };
  return error_message_ == nullptr && header_.empty() && trailer_.empty() && none(replies_) &&
         none(details_);
}

namespace {

// Reads `v`, a message of `type` named `where`, into `bytes`, encoded, with
// a sample value in each templated place; into `out` what renders it per
// call, left null when it holds no placeholder.
absl::Status ReadMessage(const pb::Descriptor* type, const Value& v, const std::string& where,
                         const pb::Descriptor* request, std::string* bytes,
                         std::unique_ptr<StubTemplate::Reply>* out) {
  rapidjson::Document doc;
  doc.CopyFrom(v, doc.GetAllocator());
  auto reply = std::make_unique<StubTemplate::Reply>();
  if (absl::Status s =
          FindSpots(&doc, type, {}, where, request, doc.GetAllocator(), &reply->spots);
      !s.ok()) {
    return s;
  }
  std::unique_ptr<pb::Message> message(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (absl::Status s = ReadJsonMessage(doc, type, where, message.get()); !s.ok()) return s;
  *bytes = message->SerializeAsString();
  if (reply->spots.empty()) return absl::OkStatus();
  reply->where = where;
  const size_t base = message->ByteSizeLong(), samples = 6 * reply->spots.size();
  reply->fixed = base > samples ? base - samples : 0;
  reply->base = std::move(message);
  *out = std::move(reply);
  return absl::OkStatus();
}

}  // namespace

absl::Status StubTemplate::ReadReply(size_t index, const Value& v, const std::string& where,
                                     std::string* bytes) {
  std::unique_ptr<Reply> reply;
  if (absl::Status s =
          ReadMessage(method_.output_type(), v, where, method_.input_type(), bytes, &reply);
      !s.ok() || reply == nullptr) {
    return s;
  }
  if (replies_.size() <= index) replies_.resize(index + 1);
  replies_[index] = std::move(reply);
  return absl::OkStatus();
}

absl::Status StubTemplate::ReadDetail(size_t index, const pb::Descriptor* type, const Value& v,
                                      const std::string& where, std::string* bytes) {
  std::unique_ptr<Reply> detail;
  if (absl::Status s = ReadMessage(type, v, where, method_.input_type(), bytes, &detail);
      !s.ok() || detail == nullptr) {
    return s;
  }
  if (details_.size() <= index) details_.resize(index + 1);
  details_[index] = std::move(detail);
  return absl::OkStatus();
}

absl::Status StubTemplate::ReadText(Place place, size_t index, std::string* text,
                                    const std::string& where) {
  auto t = std::make_unique<Text>();
  if (absl::Status s = t->Parse(*text, method_.input_type(), where); !s.ok()) return s;
  if (t->literal()) {
    *text = t->Literal();
    return absl::OkStatus();
  }
  if (absl::Status s = t->Check(Kind{Kind::kText, nullptr}, where); !s.ok()) return s;
  switch (place) {
    case Place::kErrorMessage:
      error_message_ = std::move(t);
      break;
    case Place::kHeader:
      header_.emplace_back(index, std::move(t));
      break;
    case Place::kTrailer:
      trailer_.emplace_back(index, std::move(t));
      break;
  }
  return absl::OkStatus();
}

namespace {

// What a text gave, as an error shows it: "[redacted]" when it fills a
// place that names a secret or takes a value from one.
std::string Shown(const StubTemplate::Text& text, const std::string& place, std::string value) {
  bool secret = IsSecretPath(place);
  for (const StubTemplate::Text::Part& p : text.parts) {
    secret = secret || (p.source && IsSecretPath(p.source->written));
  }
  return secret ? std::string(kRedacted) : value;
}

// The message of `t` rendered for a call; `what` names it in the error
// of one too large ("the reply").
absl::StatusOr<std::unique_ptr<pb::Message>> RenderMessage(const StubTemplate::Reply* t,
                                                           const pb::Message& request,
                                                           const Metadata& metadata,
                                                           absl::string_view what) {
  std::unique_ptr<pb::Message> m(t->base->New());
  m->CopyFrom(*t->base);
  // What the message takes so far, never more than its encoding will take,
  // so that rendering stops as soon as the message would pass the limit.
  size_t put = t->fixed;
  for (const Spot& spot : t->spots) {
    Got g;
    if (spot.text.exact()) {
      g = Resolve(*spot.text.parts[0].source, request, metadata);
    } else {
      g.what = Got::kScalar;
      if (!spot.text.Render(request, metadata, kMaxReplyBytes - put, &g.scalar.text)) {
        return TooLarge(spot.where, what);
      }
    }
    // The messages on the way exist: the sample values made them.
    pb::Message* at = m.get();
    std::string problem;
    for (size_t k = 0; k + 1 < spot.path.size() && problem.empty(); ++k) {
      const Step& step = spot.path[k];
      const pb::Reflection* r = at->GetReflection();
      if (step.key) {
        const int e = FindEntry(*at, step.field, *step.key);
        if (e < 0) {
          problem = "the map has no such key";
          break;
        }
        pb::Message* entry = r->MutableRepeatedMessage(at, step.field, e);
        at = entry->GetReflection()->MutableMessage(entry,
                                                    step.field->message_type()->map_value());
      } else if (step.index >= 0) {
        at = r->MutableRepeatedMessage(at, step.field, step.index);
      } else {
        at = r->MutableMessage(at, step.field);
      }
    }
    if (problem.empty()) problem = Put(at, spot.path.back(), g);
    if (!problem.empty()) {
      const std::string written =
          spot.text.exact() ? spot.text.written : Quote(spot.text.written);
      return absl::InternalError(absl::StrCat(
          spot.where, ": ", written, " gives ",
          g.what == Got::kScalar ? Shown(spot.text, spot.where, g.scalar.Shown()) : "a value",
          ": ", problem));
    }
    put += PlaceSize(*at, spot.path.back());
    if (put > kMaxReplyBytes) return TooLarge(spot.where, what);
  }
  if (m->ByteSizeLong() > kMaxReplyBytes) return TooLarge(t->where, what);
  return m;
}

}  // namespace

absl::StatusOr<StubTemplate::Answer> StubTemplate::Render(const Base& stub,
                                                          const pb::Message& request,
                                                          const Metadata& metadata) const {
  Answer out;
  for (size_t i = 0; i < stub.replies.size(); ++i) {
    const Reply* t = i < replies_.size() ? replies_[i].get() : nullptr;
    if (t == nullptr) {
      out.replies.push_back(stub.replies[i]);
      out.reply_json.push_back(stub.reply_json[i]);
      continue;
    }
    absl::StatusOr<std::unique_ptr<pb::Message>> m = RenderMessage(t, request, metadata,
                                                                   "the reply");
    if (!m.ok()) return m.status();
    out.replies.push_back((*m)->SerializeAsString());
    out.reply_json.push_back(JournalJson(**m));
  }
  out.error = stub.error;
  if (error_message_ != nullptr && stub.error) {
    std::string message;
    if (!error_message_->Render(request, metadata, kMaxReplyBytes, &message)) {
      return TooLarge(absl::StrCat(stub.name, ".error.message"), "the text");
    }
    out.error = absl::Status(stub.error->code(), message);
  }
  if (std::string details = StatusDetails(stub.error.value_or(absl::OkStatus()));
      !details.empty() && (error_message_ != nullptr || !details_.empty())) {
    // The details as read, with their templated messages rendered, and the
    // call's message.
    google::rpc::Status proto;
    (void)proto.ParseFromString(details);
    for (size_t i = 0; i < details_.size() && i < static_cast<size_t>(proto.details_size());
         ++i) {
      if (details_[i] == nullptr) continue;
      absl::StatusOr<std::unique_ptr<pb::Message>> m =
          RenderMessage(details_[i].get(), request, metadata, "the detail");
      if (!m.ok()) return m.status();
      proto.mutable_details(static_cast<int>(i))->set_value((*m)->SerializeAsString());
    }
    out.error = WithDetails(*out.error, std::move(proto));
  }
  out.header = stub.header;
  out.trailer = stub.trailer;
  for (auto [list, texts, name] :
       {std::tuple{&out.header, &header_, "header"}, {&out.trailer, &trailer_, "trailer"}}) {
    for (const auto& [i, text] : *texts) {
      std::string value;
      auto& entry = (*list)[i];
      if (!text->Render(request, metadata, kMaxReplyBytes, &value)) {
        return TooLarge(absl::StrCat(stub.name, ".", name, ".", entry.first), "the text");
      }
      if (!PrintableAscii(value)) {
        return absl::InternalError(absl::StrCat(
            stub.name, ".", name, ".", entry.first, ": ", Quote(text->written), " gives ",
            Shown(*text, entry.first, Quote(value)),
            ", which is not printable ASCII (gRPC carries no other metadata text)"));
      }
      entry.second = std::move(value);
    }
  }
  if (!StatusDetails(out.error.value_or(absl::OkStatus())).empty()) {
    if (size_t size = TrailerBytes(*out.error, out.trailer); size > kMaxTrailerBytes) {
      return absl::InternalError(
          absl::StrCat(stub.name, ".error.details: rendered, ", TrailerTooLarge(size)));
    }
  }
  return out;
}

}  // namespace boxsim
