/*
 * Splits a text into literal parts and placeholders, checks that its value suits a place, and
 * finds the values in a call. Parse comes first and once, as the other methods of TemplateText
 * work on the parts it leaves. It resolves each request path into field steps against the
 * request's descriptor, so ValueIn follows these steps per call without looking up names. What
 * depends on the call, such as a list's length or an unset field, is settled in ValueIn, which
 * gives an empty CallValue when there is nothing to take.
 */
#include "boxsim/stubs/template_text.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/proto_json.h"
#include "boxsim/stubs/template.h"

namespace boxsim {

std::string EscapeTemplate(absl::string_view text) {
  // "a{{b" becomes a{{"{{"}}b. The inserted text is not scanned again, so its own braces are not
  // escaped once more.
  return absl::StrReplaceAll(text, {{"{{", "{{\"{{\"}}"}});
}

bool HasTemplateText(const rapidjson::Value& v) {
  if (v.IsString()) {
    return absl::StrContains(absl::string_view(v.GetString(), v.GetStringLength()), "{{");
  }
  if (v.IsArray()) {
    return std::any_of(v.Begin(), v.End(),
                       [](const rapidjson::Value& e) { return HasTemplateText(e); });
  }
  if (v.IsObject()) {
    // Only values are searched: a "{{" in a member's name does not make a template.
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (HasTemplateText(it->value)) return true;
    }
  }
  return false;
}

namespace templating {

namespace pb = ::google::protobuf;
using json::Bad;

namespace {

bool IsPlaceholderMetadataKey(absl::string_view key) {
  // all_of holds for an empty range, so the empty key needs its own test. gRPC metadata keys are
  // lower-case, so an upper-case letter could not match at call time.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

CallValue ValueIn(const Placeholder& s, const pb::Message& request, const Metadata& metadata) {
  if (s.metadata) {
    for (const auto& [key, value] : metadata) {
      // The first entry with the key wins when metadata repeats it.
      if (key == s.key) {
        ScalarValue text;
        text.text = value;
        return ValueOfScalar(std::move(text));
      }
    }
    return {};
  }
  const pb::Message* m = &request;
  for (size_t i = 0; i < s.path.size(); ++i) {
    const PathStep& step = s.path[i];
    const pb::FieldDescriptor* f = step.field;
    const pb::Reflection* r = m->GetReflection();
    const pb::Message* next;
    if (step.key) {
      const int e = FindMapEntry(*m, f, *step.key);
      // Which keys a map holds is known only per call; a missing one gives no value, not an error.
      if (e < 0) return {};
      const pb::Message& entry = r->GetRepeatedMessage(*m, f, e);
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      if (value->message_type() == nullptr)
        return ValueOfScalar(ReadScalarField(entry, value, kSingle));
      next = &entry.GetReflection()->GetMessage(entry, value);
    } else if (f->is_repeated()) {
      // ParseRequestPath takes a name after a repeated field as its index or key, so a step with
      // neither is the last and stands for the whole list or map. The result points into
      // `request`, which must outlive it.
      if (step.index < 0) {
        CallValue whole;
        whole.what = CallValue::kField;
        whole.message = m;
        whole.field = f;
        return whole;
      }
      // The index was parsed without knowing the length: index 2 of a list with two items gives no
      // value.
      if (step.index >= r->FieldSize(*m, f)) return {};
      if (f->message_type() == nullptr) return ValueOfScalar(ReadScalarField(*m, f, step.index));
      next = &r->GetRepeatedMessage(*m, f, step.index);
    } else if (f->message_type() != nullptr) {
      // GetMessage would return a default instance for an unset field, so absence is tested first.
      if (!r->HasField(*m, f)) return {};
      next = &r->GetMessage(*m, f);
    } else {
      // An unset field that tracks presence gives no value; one that does not, like a plain proto3
      // scalar, gives its default.
      if (f->has_presence() && !r->HasField(*m, f)) return {};
      return ValueOfScalar(ReadScalarField(*m, f, kSingle));
    }
    m = next;
  }
  return ValueOfMessage(m);
}

namespace {

// "a.b.0.c" into `steps` from `type`, and the kind of value it ends at.
// The error says what is wrong with the path.
absl::Status ParseRequestPath(absl::string_view path, const pb::Descriptor* type,
                              std::vector<PathStep>* steps, ValueKind* kind) {
  std::vector<absl::string_view> names = absl::StrSplit(path, '.');
  std::string at;  // the path so far
  ValueKind k{ValueKind::kMessage, nullptr};
  const pb::Descriptor* t = type;
  // A round takes one name, or two at a repeated field. In "info.items.0.id", `info` sets the type
  // to search, `items` takes the "0" with it, and `id` is looked up in the item's type.
  for (size_t i = 0; i < names.size();) {
    absl::string_view name = names[i++];
    // The request itself is an object of its fields, even an Empty.
    if (t == nullptr || (t != type && HasOwnJsonForm(t))) {
      return absl::InvalidArgumentError(
          absl::StrCat(at, " is a ", KindName(k), ", which has no field ", Quote(name)));
    }
    const pb::FieldDescriptor* f = FindJsonField(t, name);
    if (f == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat("no field ", Quote(name), " in ", t->full_name()));
    }
    at = at.empty() ? std::string(name) : absl::StrCat(at, ".", name);
    PathStep step{f};
    k = FieldKind(f);
    // With no name left, the step keeps neither index nor key and means the whole field.
    if (f->is_repeated() && i < names.size()) {
      absl::string_view sub = names[i++];
      if (f->is_map()) {
        std::string key;
        if (!CanonicalMapKey(sub, f->message_type()->map_key(), &key)) {
          return absl::InvalidArgumentError(
              absl::StrCat(Quote(sub), " is not a key of ", at, ", a ", KindName(k)));
        }
        step.key = std::move(key);
        k = ItemKind(f->message_type()->map_value());
      } else {
        int index;
        // SimpleAtoi alone would accept signs and spaces, and ValueIn reads a negative index as
        // the whole list. It still refuses digits that overflow an int.
        if (sub.empty() || !std::all_of(sub.begin(), sub.end(), absl::ascii_isdigit) ||
            !absl::SimpleAtoi(sub, &index)) {
          return absl::InvalidArgumentError(absl::StrCat(Quote(sub), " is not an index of ", at,
                                                         ", a ", KindName(k), " (0, 1, ...)"));
        }
        step.index = index;
        k = ItemKind(f);
      }
      at = absl::StrCat(at, ".", sub);
    }
    // After a scalar or a whole list there is no type to search, so a further name fails at the
    // top of the loop.
    t = k.what == ValueKind::kMessage ? k.field->message_type() : nullptr;
    steps->push_back(std::move(step));
  }
  *kind = k;
  return absl::OkStatus();
}

const char kForms[] =
    "write {{request.PATH}}, {{metadata.KEY}}, or {{\"{{\"}} for a literal \"{{\"";

}  // namespace

bool TemplateText::literal() const {
  // Also true of an empty text, which has no parts.
  return std::none_of(parts.begin(), parts.end(), [](const Part& p) { return p.source; });
}

absl::Status TemplateText::Parse(absl::string_view s, const pb::Descriptor* request,
                                 const std::string& where) {
  // Parts are appended and never cleared here, so Parse needs a new TemplateText.
  written = std::string(s);
  std::string literal;
  auto flush = [&] {
    // Empty literals are dropped, so a text that is one placeholder has just that one part. The
    // clear gives the moved-from string a known state.
    if (!literal.empty()) parts.push_back({std::move(literal), std::nullopt});
    literal.clear();
  };
  size_t i = 0;
  for (;;) {
    // In a run of braces the last two open the placeholder: "{{{request.uid}}" is a literal "{"
    // followed by {{request.uid}}.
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
    // The escape joins the current literal without a flush, so the text on both sides of it stays
    // one part.
    if (inner == "\"{{\"") {
      literal.append("{{");
      continue;
    }
    Placeholder src;
    src.written = absl::StrCat("{{", inner, "}}");
    absl::string_view rest = inner;
    if (absl::ConsumePrefix(&rest, "metadata.")) {
      if (!IsPlaceholderMetadataKey(rest)) {
        return Bad(where, absl::StrCat(src.written, ": ", Quote(rest),
                                       " is not a metadata key "
                                       "(lower-case letters, digits, \"-\", \"_\", \".\")"));
      }
      src.metadata = true;
      src.key = std::string(rest);
      src.kind = ValueKind{ValueKind::kText, nullptr};
    } else if (absl::ConsumePrefix(&rest, "request.")) {
      if (absl::Status s = ParseRequestPath(rest, request, &src.path, &src.kind); !s.ok()) {
        return Bad(where, absl::StrCat(src.written, ": ", s.message()));
      }
    } else {
      return Bad(where, absl::StrCat(Quote(src.written), " is not a placeholder: ", kForms));
    }
    // The literal before the placeholder is stored first, which keeps the parts in the order of
    // the text.
    flush();
    parts.push_back({"", std::move(src)});
  }
  absl::StrAppend(&literal, s.substr(i));
  flush();
  return absl::OkStatus();
}

absl::Status TemplateText::Check(const ValueKind& place, const std::string& where) const {
  // A lone placeholder keeps its own kind, so it is compared with the place directly.
  if (exact()) {
    const Placeholder& src = *parts[0].source;
    if (!CanFill(src.kind, place)) {
      return Bad(where, absl::StrCat(src.written, " (", KindName(src.kind), ") cannot fill ",
                                     place.field == nullptr ? "a text" : KindName(place)));
    }
    return absl::OkStatus();
  }
  // Render joins the parts as text, and only a scalar has one.
  for (const Part& p : parts) {
    if (p.source && !p.source->kind.scalar()) {
      return Bad(where, absl::StrCat(p.source->written, " (", KindName(p.source->kind),
                                     ") cannot be part of a text"));
    }
  }
  // The joined result is a text whatever the kinds of its placeholders, so the place must accept a
  // text.
  if (!CanFill(ValueKind{ValueKind::kText, nullptr}, place)) {
    return Bad(where, absl::StrCat("a text cannot fill ", KindName(place),
                                   "; only a text that is one placeholder can"));
  }
  return absl::OkStatus();
}

std::string TemplateText::Literal() const {
  std::string out;
  // Placeholders have an empty literal and would vanish here, so the result is the full text only
  // when literal() holds.
  for (const Part& p : parts) out += p.literal;
  return out;
}

bool TemplateText::Render(const pb::Message& request, const Metadata& metadata, size_t limit,
                          std::string* out) const {
  out->clear();
  for (const Part& p : parts) {
    std::string value;
    if (p.source) {
      CallValue g = ValueIn(*p.source, request, metadata);
      // A missing value adds nothing: "User {{request.nickname}}" renders as "User " when the
      // field gives no value.
      if (g.what == CallValue::kScalar) value = g.scalar.Text();
    }
    const std::string& part = p.source ? value : p.literal;
    // Tested before appending, so `out` never passes the limit and the difference cannot wrap.
    // With a limit of 10 and "User " in `out`, a value of 6 bytes exceeds the 5 left and rendering
    // fails.
    if (part.size() > limit - out->size()) return false;
    out->append(part);
  }
  return true;
}

std::string TemplateText::Shown(const std::string& place, std::string value) const {
  bool secret = IsSecretPath(place);
  // One secret source hides the whole value, its literal parts included, since they cannot be told
  // apart in the result.
  for (const Part& p : parts) secret = secret || (p.source && IsSecretPath(p.source->written));
  return secret ? std::string(kRedacted) : value;
}

}  // namespace templating
}  // namespace boxsim
