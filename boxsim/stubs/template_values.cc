/*
 * Moves values between protobuf messages by reflection, with no template text read here.
 * Descriptors alone give the kinds, by which CanFill judges ahead of a call whether a source could
 * suit a place. In a call, a field is read into a ScalarValue or CallValue, and FillPlace hands it
 * to SetFieldValue and SetScalarField, which convert it to the type of the target. A CallValue for
 * a message or a whole field only points at its source, which must outlive it. The setters answer
 * with a problem text, empty on success, and may have changed the target before they fail.
 */
#include "boxsim/stubs/template_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "boxsim/stubs/proto_json.h"
#include "google/protobuf/stubs/strutil.h"
#include "google/protobuf/util/json_util.h"

namespace boxsim::templating {

namespace pb = ::google::protobuf;
using json::Value;

// Looks at the element type alone, so a repeated int64 gives kInt just as a single one does. A map
// field gives kMessage here, its entry type, which is why FieldKind tests for maps and lists
// first.
ValueKind ItemKind(const pb::FieldDescriptor *f) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      // Strings and bytes share one C++ type; only type() tells them apart.
      return {f->type() == pb::FieldDescriptor::TYPE_BYTES ? ValueKind::kBytes : ValueKind::kText,
              f};
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return {ValueKind::kInt, f};
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return {ValueKind::kUint, f};
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return {ValueKind::kFloat, f};
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return {ValueKind::kBool, f};
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return {ValueKind::kEnum, f};
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return {ValueKind::kMessage, f};
}

ValueKind FieldKind(const pb::FieldDescriptor *f) {
  // A map field is also repeated, so this test must come before the next one, or maps would pass
  // for lists of entries.
  if (f->is_map()) return {ValueKind::kMap, f};
  if (f->is_repeated()) return {ValueKind::kList, f};
  return ItemKind(f);
}

// Recurses one level at most, as the items of a list and the keys and values of a map are never
// lists or maps themselves. The null test comes first because each later branch reads the field.
std::string KindName(const ValueKind &k) {
  if (k.field == nullptr) return "metadata text";
  switch (k.what) {
    case ValueKind::kList:
      return absl::StrCat("repeated ", KindName(ItemKind(k.field)));
    case ValueKind::kMap:
      return absl::StrCat("map<", KindName(ItemKind(k.field->message_type()->map_key())), ", ",
                          KindName(ItemKind(k.field->message_type()->map_value())), ">");
    case ValueKind::kEnum:
      return k.field->enum_type()->full_name();
    case ValueKind::kMessage:
      return k.field->message_type()->full_name();
    default:
      // The declared type, finer than the kind: a sint32 field is kInt but reads "sint32".
      return k.field->type_name();
  }
}

// Judges kinds, not values, so true means only that some value would fit. A text may fill an int
// place here, yet "abc" still fails in SetScalarField during the call. A rule loosened here needs
// a conversion there to match it.
bool CanFill(const ValueKind &from, const ValueKind &to) {
  switch (to.what) {
    case ValueKind::kText:
      return from.scalar();
    case ValueKind::kBytes:
      return from.what == ValueKind::kText || from.what == ValueKind::kBytes;
    case ValueKind::kInt:
    case ValueKind::kUint:
    case ValueKind::kFloat:
      // A float may fill an integer place because 3.0 converts, though 3.5 will not. Bools and
      // enums are refused.
      return from.what == ValueKind::kText || from.what == ValueKind::kInt ||
             from.what == ValueKind::kUint || from.what == ValueKind::kFloat;
    case ValueKind::kBool:
      return from.what == ValueKind::kBool || from.what == ValueKind::kText;
    case ValueKind::kEnum:
      // No kFloat here, in step with SetScalarField, which refuses a double for an enum even when
      // it is whole.
      return from.what == ValueKind::kEnum || from.what == ValueKind::kText ||
             from.what == ValueKind::kInt || from.what == ValueKind::kUint;
    case ValueKind::kMessage:
      if (from.what == ValueKind::kMessage) {
        // Compares descriptor pointers, the same test that SetFieldValue makes before it copies.
        return from.field->message_type() == to.field->message_type();
      }
      return from.scalar() && HasOwnJsonForm(to.field->message_type());
    case ValueKind::kList:
      // Items are judged like single values, so a repeated int32 can fill a repeated string.
      return from.what == ValueKind::kList && CanFill(ItemKind(from.field), ItemKind(to.field));
    case ValueKind::kMap: {
      if (from.what != ValueKind::kMap) return false;
      const pb::Descriptor *a = from.field->message_type(), *b = to.field->message_type();
      // Keys convert as well as values: map<int32, bool> can fill map<string, bool>, while a bool
      // key cannot fill an int32 key.
      return CanFill(ItemKind(a->map_key()), ItemKind(b->map_key())) &&
             CanFill(ItemKind(a->map_value()), ItemKind(b->map_value()));
    }
  }
  return false;
}

std::string ScalarValue::Text() const {
  switch (what) {
    case kText:
      return text;
    case kInt:
      return absl::StrCat(i);
    case kUint:
      return absl::StrCat(u);
    case kBool:
      return b ? "true" : "false";
    // Floats are held widened in d. A float 0.1 is 0.10000000149011612 there, so is_float casts it
    // back to be written as 0.1. NaN and the infinities get the spellings that ConvertNumber reads
    // back.
    case kDouble:
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      // The digits that the library's JSON writer gives.
      return is_float ? pb::SimpleFtoa(static_cast<float>(d)) : pb::SimpleDtoa(d);
  }
  return "";
}

std::string ScalarValue::Json() const {
  // Only texts and the non-finite doubles need quotes; other numbers, 64-bit ones included, and
  // bools are written bare.
  if (what == kText || (what == kDouble && !std::isfinite(d))) {
    // StringRef does not copy, so t has to stay alive until Write is done.
    std::string t = Text();
    return json::Write(Value(rapidjson::StringRef(t.data(), t.size())));
  }
  return Text();
}

std::string ScalarValue::Shown() const { return what == kText ? Quote(text) : Text(); }

// A negative index reads a single field. Reflection aborts when the index does not suit the field,
// so a repeated field needs an index from 0 to below its size.
ScalarValue ReadScalarField(const pb::Message &m, const pb::FieldDescriptor *f, int index) {
  const pb::Reflection *r = m.GetReflection();
  const bool item = index >= 0;
  ScalarValue s;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      s.text = item ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // From here on bytes travel as base64 text; SetScalarField decodes them when the target is
      // bytes too, and a string target receives the base64 itself.
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) s.text = absl::Base64Escape(s.text);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      s.what = ScalarValue::kInt;
      s.i = item ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      s.what = ScalarValue::kInt;
      s.i = item ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      s.what = ScalarValue::kUint;
      s.u = item ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      s.what = ScalarValue::kUint;
      s.u = item ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      s.what = ScalarValue::kDouble;
      s.is_float = true;
      s.d = item ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      s.what = ScalarValue::kDouble;
      s.d = item ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      s.what = ScalarValue::kBool;
      s.b = item ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const int n = item ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // By name; a number that the enum does not name, as a number.
      if (const pb::EnumValueDescriptor *e = f->enum_type()->FindValueByNumber(n)) {
        // The kind stays kText, its default. Where several names share a number, the first one
        // declared is given.
        s.text = e->name();
      } else {
        s.what = ScalarValue::kInt;
        s.i = n;
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return s;
}

CallValue ValueOfScalar(ScalarValue s) {
  CallValue g;
  g.what = CallValue::kScalar;
  g.scalar = std::move(s);
  return g;
}

CallValue ValueOfMessage(const pb::Message *m) {
  CallValue g;
  g.what = CallValue::kMessage;
  g.message = m;
  return g;
}

// Never gives kNothing or kField: an unset message field yields its default instance, so a caller
// who cares about presence must test it beforehand, and a whole list or map needs a CallValue
// built elsewhere. The result points into `m` when the field is a message.
CallValue ValueOfField(const pb::Message &m, const pb::FieldDescriptor *f, int index) {
  const pb::Reflection *r = m.GetReflection();
  if (f->message_type() != nullptr) {
    return ValueOfMessage(index >= 0 ? &r->GetRepeatedMessage(m, f, index) : &r->GetMessage(m, f));
  }
  return ValueOfScalar(ReadScalarField(m, f, index));
}

// Scans the entries in turn and compares keys as text, so an int key 7 is found by "7" but not by
// "07"; CanonicalMapKey gives the form needed. The index holds only until the map changes.
int FindMapEntry(const pb::Message &m, const pb::FieldDescriptor *f, const std::string &key) {
  const pb::Reflection *r = m.GetReflection();
  const pb::FieldDescriptor *key_field = f->message_type()->map_key();
  for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
    if (ReadScalarField(r->GetRepeatedMessage(m, f, i), key_field, kSingle).Text() == key) return i;
  }
  return -1;
}

// Brings different spellings to one form, "007" to "7" for an integer key. `out` may be written
// even when the answer is false, so it counts only after true.
bool CanonicalMapKey(absl::string_view written, const pb::FieldDescriptor *key_field,
                     std::string *out) {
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
      // Parsed as 64 bits first, then narrowed: 2147483648 parses but is no int32 key.
      return key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64 ||
             std::in_range<int32_t>(n);
    }
    // Only uint32 and uint64 are left, since protobuf allows no float, bytes, enum or message
    // keys. "-1" fails to parse as unsigned.
    default: {
      uint64_t n;
      if (!absl::SimpleAtoi(written, &n)) return false;
      *out = absl::StrCat(n);
      return key_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT64 ||
             std::in_range<uint32_t>(n);
    }
  }
}

bool PrintableAscii(absl::string_view s) {
  // Bytes from 0x80 up fail whether char is signed or not: as negatives they fall below 0x20,
  // otherwise they are past 0x7f. An empty text passes.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

Value SampleValue(const ValueKind &k, rapidjson::Document::AllocatorType &a) {
  switch (k.what) {
    case ValueKind::kText:
    case ValueKind::kBytes:
      return Value("");
    case ValueKind::kBool:
      return Value(false);
    case ValueKind::kList:
      return Value(rapidjson::kArrayType);
    case ValueKind::kMap:
      return Value(rapidjson::kObjectType);
    case ValueKind::kMessage: {
      if (!HasOwnJsonForm(k.field->message_type())) return Value(rapidjson::kObjectType);
      // The JSON form of the type's default ("1970-01-01T00:00:00Z", "0s", ...).
      std::string text;
      // The generated factory knows only types compiled into the program; for others it gives
      // null, and the sample becomes JSON null.
      const pb::Message *prototype =
          pb::MessageFactory::generated_factory()->GetPrototype(k.field->message_type());
      rapidjson::Document doc;
      if (prototype == nullptr || !pb::util::MessageToJsonString(*prototype, &text).ok() ||
          doc.Parse(text.c_str()).HasParseError()) {
        return Value();
      }
      // Copied into `a` because doc frees its own memory on return.
      return Value(doc, a);
    }
    default:
      // The numeric kinds and enums, which the JSON reader also takes by number.
      return Value(0);
  }
}

namespace {

// Converts only when the value survives: false for a number out of the range of T, a fraction into
// an integer, a bool, or a text that is no number. The caller must not use `out` after false.
template <typename T>
bool ConvertNumber(const ScalarValue &s, T *out) {
  if constexpr (std::is_floating_point_v<T>) {
    double d;
    switch (s.what) {
      case ScalarValue::kInt:
        d = static_cast<double>(s.i);
        break;
      case ScalarValue::kUint:
        d = static_cast<double>(s.u);
        break;
      case ScalarValue::kDouble:
        d = s.d;
        break;
      case ScalarValue::kText:
        // Only these three spellings give a non-finite value. SimpleAtod would also take "inf" and
        // turns "1e999" into infinity, which the isfinite test refuses.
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
    // 1e39 is finite as a double but too large for a float, so it is refused rather than cast. NaN
    // and the infinities pass.
    if (std::is_same_v<T, float> && std::isfinite(d) &&
        std::abs(d) > std::numeric_limits<float>::max()) {
      return false;
    }
    *out = static_cast<T>(d);
    return true;
  } else {
    switch (s.what) {
      case ScalarValue::kInt:
        if (!std::in_range<T>(s.i)) return false;
        *out = static_cast<T>(s.i);
        return true;
      case ScalarValue::kUint:
        if (!std::in_range<T>(s.u)) return false;
        *out = static_cast<T>(s.u);
        return true;
      // The cast is undefined outside the range of T, so everything unfit is refused before it.
      // For int32 the upper bound is 2147483648, itself excluded. NaN fails the trunc test as it
      // equals nothing, and the infinities fail the bounds.
      case ScalarValue::kDouble:
        // max() + 1.0 is a power of two, exact as a double.
        if (std::trunc(s.d) != s.d || s.d < static_cast<double>(std::numeric_limits<T>::min()) ||
            s.d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
          return false;
        }
        *out = static_cast<T>(s.d);
        return true;
      case ScalarValue::kText:
        // Takes whole decimal numbers within T only: the text "3.0" fails although the double 3.0
        // converts.
        return absl::SimpleAtoi(s.text, out);
      default:
        return false;
    }
  }
}

}  // namespace

// Each case either stores the value and returns empty, or breaks to the shared error at the end.
// Nothing is stored before the conversion has succeeded, so on failure the field keeps its old
// value.
std::string SetScalarField(pb::Message *m, const pb::FieldDescriptor *f, int index,
                           const ScalarValue &s) {
  const pb::Reflection *r = m->GetReflection();
// `value` is written three times but evaluated once, as only one branch runs; that is what lets a
// moved string be passed.
#define BOXSIM_PUT(Type, value)                   \
  (index == kSingle   ? r->Set##Type(m, f, value) \
   : index == kAppend ? r->Add##Type(m, f, value) \
                      : r->SetRepeated##Type(m, f, index, value))
// A bare block, not a do-while loop, because its break has to leave the switch and reach the error
// return.
#define BOXSIM_PUT_NUMBER(Type, T)    \
  {                                   \
    T v;                              \
    if (!ConvertNumber(s, &v)) break; \
    BOXSIM_PUT(Type, v);              \
    return "";                        \
  }
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      if (f->type() != pb::FieldDescriptor::TYPE_BYTES) {
        BOXSIM_PUT(String, s.Text());
        return "";
      }
      std::string bytes;
      // Tries the standard base64 alphabet, then the URL-safe one. A number or bool is refused,
      // even if its digits would decode.
      if (s.what != ScalarValue::kText ||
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
      if (s.what == ScalarValue::kBool) {
        v = s.b;
      } else if (s.what == ScalarValue::kText && (s.text == "true" || s.text == "false")) {
        v = s.text == "true";
      } else {
        break;
      }
      BOXSIM_PUT(Bool, v);
      return "";
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // A text must be a name of the enum, so "1" fails where the number 1 is taken. A number need
      // only fit an int, named or not. Doubles are turned away first because ConvertNumber would
      // accept 1.0.
      int v;
      if (s.what == ScalarValue::kText) {
        const pb::EnumValueDescriptor *e = f->enum_type()->FindValueByName(s.text);
        if (e == nullptr) break;
        v = e->number();
      } else if (s.what == ScalarValue::kDouble || !ConvertNumber(s, &v)) {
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
  return absl::StrCat("not a value of ", KindName(ItemKind(f)));
}

std::string SetFieldValue(pb::Message *m, const pb::FieldDescriptor *f, int index,
                          const CallValue &g) {
  const pb::Reflection *r = m->GetReflection();
  // Catches a message field before MutableMessage below would mark it as set. For the value of a
  // map entry, clearing leaves the entry in place with a zero value.
  if (g.what == CallValue::kNothing && index == kSingle) {
    r->ClearField(m, f);
    return "";
  }
  if (f->message_type() != nullptr) {
    pb::Message *to = index == kSingle   ? r->MutableMessage(m, f)
                      : index == kAppend ? r->AddMessage(m, f)
                                         : r->MutableRepeatedMessage(m, f, index);
    // Drops what the place held, so a filled list item keeps no old fields. It also means that `g`
    // must not point into this place, which is empty by the time of the copy.
    to->Clear();
    switch (g.what) {
      case CallValue::kNothing:
        // An appended item stays as an empty message, so the items after it keep their positions.
        return "";
      case CallValue::kMessage:
        // CopyFrom demands the same message type on both sides.
        if (g.message->GetDescriptor() != to->GetDescriptor()) break;
        to->CopyFrom(*g.message);
        return "";
      // Json() adds the quotes a text needs: the timestamp 1970-01-01T00:00:00Z reaches the reader
      // as a JSON string, while a number goes bare.
      case CallValue::kScalar:
        // A message of a JSON form of its own (a google.protobuf.Timestamp
        // from a text, ...): only the library's reader knows them all.
        if (!pb::util::JsonStringToMessage(g.scalar.Json(), to).ok()) break;
        return "";
      case CallValue::kField:
        break;
    }
    return absl::StrCat("not a ", f->message_type()->full_name());
  }
  // Only list items get here, since kSingle returned above. A list item cannot be unset, so it
  // takes a zero of a kind SetScalarField accepts: a bool needs its own, as a bool field refuses
  // the number 0, while an int 0 serves numbers and enums.
  if (g.what == CallValue::kNothing) {
    ScalarValue zero;
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
      zero.what = ScalarValue::kBool;
    } else if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
      zero.what = ScalarValue::kInt;
    }
    return SetScalarField(m, f, index, zero);
  }
  if (g.what != CallValue::kScalar) return absl::StrCat("not a value of ", KindName(ItemKind(f)));
  return SetScalarField(m, f, index, g.scalar);
}

// Handles three shapes of place: the value of a map key, a single field or list item, and a whole
// list or map.
std::string FillPlace(pb::Message *m, const PathStep &step, const CallValue &g) {
  const pb::FieldDescriptor *f = step.field;
  const pb::Reflection *r = m->GetReflection();
  if (step.key) {
    const int e = FindMapEntry(*m, f, *step.key);
    // Fills only entries that are already in the message; a key is never added.
    if (e < 0) return "the map has no such key";
    return SetFieldValue(r->MutableRepeatedMessage(m, f, e), f->message_type()->map_value(),
                         kSingle, g);
  }
  if (step.index >= 0 || !f->is_repeated()) return SetFieldValue(m, f, step.index, g);
  // A whole list or map, from one.
  r->ClearField(m, f);
  // Nothing leaves the list or map empty, without an error. As the field is cleared before this,
  // `g` must not name the same field of the same message.
  if (g.what != CallValue::kField) return "";
  const pb::Message &from = *g.message;
  const pb::Reflection *fr = from.GetReflection();
  for (int i = 0, n = fr->FieldSize(from, g.field); i < n; ++i) {
    std::string problem;
    if (f->is_map()) {
      const pb::Message &entry = fr->GetRepeatedMessage(from, g.field, i);
      const pb::Descriptor *source = g.field->message_type();
      pb::Message *to = r->AddMessage(m, f);
      // Key and value convert separately, so an int32 key 7 becomes "7" in a map with string keys.
      // The value is tried only once the key has fitted.
      problem = SetFieldValue(to, f->message_type()->map_key(), kSingle,
                              ValueOfField(entry, source->map_key(), kSingle));
      if (problem.empty()) {
        problem = SetFieldValue(to, f->message_type()->map_value(), kSingle,
                                ValueOfField(entry, source->map_value(), kSingle));
      }
    } else {
      problem = SetFieldValue(m, f, kAppend, ValueOfField(from, g.field, i));
    }
    // Stops at the first misfit, counting from 0: "item 2: not a value of int32". Items added so
    // far stay in `m`.
    if (!problem.empty()) return absl::StrCat("item ", i, ": ", problem);
  }
  return "";
}

// Sums what can grow large: messages by their encoded size, strings and bytes by their length. A
// list of "ab" and "cde" gives 5.
size_t EncodedPlaceSize(const pb::Message &m, const PathStep &step) {
  auto one = [](const pb::Message &owner, const pb::FieldDescriptor *f, int index) -> size_t {
    const pb::Reflection *r = owner.GetReflection();
    if (f->message_type() != nullptr) {
      return (index >= 0 ? r->GetRepeatedMessage(owner, f, index) : r->GetMessage(owner, f))
          .ByteSizeLong();
    }
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) return 0;  // a few bytes
    std::string scratch;
    // Takes a reference to avoid copying a long string; scratch is used only when the field is not
    // stored as a std::string.
    return (index >= 0 ? r->GetRepeatedStringReference(owner, f, index, &scratch)
                       : r->GetStringReference(owner, f, &scratch))
        .size();
  };
  const pb::FieldDescriptor *f = step.field;
  if (step.key) {
    const int e = FindMapEntry(m, f, *step.key);
    if (e < 0) return 0;
    return one(m.GetReflection()->GetRepeatedMessage(m, f, e), f->message_type()->map_value(),
               kSingle);
  }
  if (step.index >= 0 || !f->is_repeated()) return one(m, f, step.index);
  size_t size = 0;
  // Over a whole map each item is an entry message, so its key counts along with its value.
  for (int i = 0, n = m.GetReflection()->FieldSize(m, f); i < n; ++i) size += one(m, f, i);
  return size;
}

}  // namespace boxsim::templating
