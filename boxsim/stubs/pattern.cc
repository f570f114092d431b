/*
 * Reads a JSON pattern for a protobuf request into a tree of Expected nodes and tests request
 * values in canonical JSON against it. Expected::Read chooses the kind of each node: operators,
 * fields, items or a plain value, and plain values pass through PlainReader so that they are
 * spelled as the canonical form spells them. Holds gives the verdict on a value, Why gives the
 * same verdict with reasons and a count, and both treat a null pointer as an absent value. A match
 * object can also be split: WithoutOperators keeps its plain part, ReadOperatorPlaces lists the
 * places that use operators, and ValueAt finds the request value for such a place. Lookups go by
 * exact key, so the request must use the fields' json_name.
 */
#include "boxsim/stubs/pattern.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/proto_json.h"
#include "google/protobuf/message.h"
#include "google/protobuf/util/json_util.h"
#include "re2/re2.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using json::Bad;
using json::Value;
using Pool = rapidjson::MemoryPoolAllocator<>;

namespace {

// Small pools: a pattern keeps a few short values, and the default chunk
// (64 KiB) would cost that much per value.
constexpr size_t kPoolChunk = 256;

// A new operator needs three things: an entry in kOperators, a case in Expected::Read that checks
// and stores its operand, and a case in Expected::Operator::Holds that tests it.
enum class Op {
  kRegex,
  kContains,
  kStartsWith,
  kEndsWith,
  kAnyOf,
  kNot,
  kGt,
  kGte,
  kLt,
  kLte,
  kPresent,
  kUnordered,
  kSize,
  kEq,
};

// Names are compared exactly, case included. Operator::name points at these literals, which live
// as long as the program, so it needs no copy.
constexpr std::pair<const char*, Op> kOperators[] = {
    {"$regex", Op::kRegex},
    {"$contains", Op::kContains},
    {"$startsWith", Op::kStartsWith},
    {"$endsWith", Op::kEndsWith},
    {"$anyOf", Op::kAnyOf},
    {"$not", Op::kNot},
    {"$gt", Op::kGt},
    {"$gte", Op::kGte},
    {"$lt", Op::kLt},
    {"$lte", Op::kLte},
    {"$present", Op::kPresent},
    {"$unordered", Op::kUnordered},
    {"$size", Op::kSize},
    {"$eq", Op::kEq},
};

// The length is taken from the value, so a text with a NUL inside stays whole. The view is good
// only while `key` stays alive and in place, and `key` must be a string.
absl::string_view Name(const Value& key) { return {key.GetString(), key.GetStringLength()}; }

// The operator nearest to `name` when `name` is likely a slip for it
// ("$regx", "$startswith", "regex"); null when none is.
const char* NearestOperator(absl::string_view name) {
  // A missing "$" is supplied first, so that "regex" costs no edit and short names do not use up
  // their allowance on it.
  std::string with = absl::StartsWith(name, "$") ? std::string(name) : absl::StrCat("$", name);
  const char* best = nullptr;
  // The comparison below is strict, so names up to two edits away qualify and the earlier entry
  // wins a tie: "$xt" is one edit from both "$gt" and "$lt", and gives "$gt".
  size_t best_distance = 3;
  for (const auto& [op, kind] : kOperators) {
    if (size_t d = EditDistance(with, op); d < best_distance) {
      best = op;
      best_distance = d;
    }
  }
  return best;
}

// The result starts with "; " so that it can be appended to a message. It is empty when no
// operator is near, which Expected::Read also uses to choose its wording.
std::string DidYouMean(absl::string_view name) {
  const char* near = NearestOperator(name);
  return near == nullptr ? "" : absl::StrCat("; did you mean ", Quote(near), "?");
}

// What a place's values look like in the canonical form.
enum class Shape { kText, kNumber, kBool, kMessage, kList, kMap, kAny };

// The field whose type the values at `place` have: the map's value field
// for one value of a map.
const pb::FieldDescriptor* ValueField(const Place& place) {
  // Callers settle metadata places before they come here, so `field` is taken to be set.
  return place.part == Place::Part::kMapValue ? place.field->message_type()->map_value()
                                              : place.field;
}

// Gives the shape of a single value and ignores whether `f` is repeated; ShapeOf deals with that
// first. 64-bit integers count as numbers although protobuf JSON writes them as texts, which is
// why NumberOf accepts texts too.
Shape ScalarShape(const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return Shape::kText;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return Shape::kBool;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
    default:
      return Shape::kNumber;
  }
  const pb::Descriptor* type = f->message_type();
  if (!HasOwnJsonForm(type)) return Shape::kMessage;
  const std::string& name = type->full_name();
  if (name == "google.protobuf.Timestamp" || name == "google.protobuf.Duration" ||
      name == "google.protobuf.FieldMask") {
    return Shape::kText;
  }
  // The suffix alone would not do. google.protobuf.Value and ListValue also end in "Value", but
  // the first has several fields and the second calls its only field "values", so both fall
  // through to kAny.
  if (absl::EndsWith(name, "Value") && type->field_count() == 1 &&
      type->field(0)->name() == "value") {
    return ScalarShape(type->field(0));  // the wrappers: Int64Value, StringValue, ...
  }
  return Shape::kAny;  // Struct, Value, ListValue, Any, Empty
}

Shape ShapeOf(const Place& place) {
  if (place.part == Place::Part::kMetadata) return Shape::kText;
  // Maps must be tested before lists: protobuf stores a map as a repeated field of entry messages,
  // so is_repeated() is true for it as well.
  if (place.part == Place::Part::kWhole && place.field->is_map()) return Shape::kMap;
  if (place.part == Place::Part::kWhole && place.field->is_repeated()) return Shape::kList;
  return ScalarShape(ValueField(place));
}

// "a number (uint32)", "a list (repeated string)", as errors name a place.
std::string Describe(const Place& place) {
  if (place.part == Place::Part::kMetadata) return "a metadata entry, a text";
  const pb::FieldDescriptor* f = ValueField(place);
  std::string type = f->message_type() != nullptr ? f->message_type()->full_name()
                     : f->enum_type() != nullptr  ? f->enum_type()->full_name()
                                                  : f->type_name();
  switch (ShapeOf(place)) {
    case Shape::kText:
      return absl::StrCat("a text (", type, ")");
    case Shape::kNumber:
      return absl::StrCat("a number (", type, ")");
    case Shape::kBool:
      return absl::StrCat("true or false (", type, ")");
    case Shape::kMessage:
      return absl::StrCat("a message (", type, ")");
    case Shape::kList:
      return absl::StrCat("a list (repeated ", type, ")");
    case Shape::kMap:
      // `type` would name the generated entry message here, so the text is built from the key and
      // value fields of that entry instead.
      return absl::StrCat("a map (", f->message_type()->map_key()->type_name(), " to ",
                          ScalarShape(f->message_type()->map_value()) == Shape::kMessage
                              ? f->message_type()->map_value()->message_type()->full_name()
                              : f->message_type()->map_value()->type_name(),
                          ")");
    case Shape::kAny:
      return absl::StrCat("a ", type);
  }
  return type;
}

// A number as operators compare it: whole numbers exactly, whatever their
// size; others as doubles.
struct Number {
  // Tells which member counts: `i` when true, `d` when false. 128 bits hold the full range of both
  // int64 and uint64, so -1 and 18446744073709551615 can be compared without wrapping.
  bool whole = true;
  __int128 i = 0;
  double d = 0;
};

// Gives nothing for values that are not numbers, such as true, null, lists or the text "abc".
// Signed is tried before unsigned, so the unsigned branch sees only values above the int64
// maximum.
std::optional<Number> NumberOf(const Value& v) {
  Number n;
  if (v.IsInt64()) {
    n.i = v.GetInt64();
  } else if (v.IsUint64()) {
    n.i = v.GetUint64();
  } else if (v.IsNumber()) {
    n.whole = false;
    n.d = v.GetDouble();
  } else if (v.IsString()) {
    absl::string_view s = Name(v);
    int64_t i;
    uint64_t u;
    // Whole texts stay exact instead of passing through a double. "18446744073709551615" fails the
    // signed read and passes the unsigned one; "1.5" fails both and goes on to SimpleAtod.
    if (absl::SimpleAtoi(s, &i)) {
      n.i = i;
    } else if (absl::SimpleAtoi(s, &u)) {
      n.i = u;
    } else if (s == "NaN" || s == "Infinity" || s == "-Infinity") {
      n.whole = false;
      n.d = s == "NaN" ? NAN : s == "Infinity" ? INFINITY : -INFINITY;
    } else if (!s.empty() && !absl::ascii_isspace(s.front()) && absl::SimpleAtod(s, &n.d) &&
               !std::isnan(n.d)) {
      n.whole = false;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return n;
}

// -1, 0 or 1 as `i` is less than, equal to or greater than `d`; 2 when `d`
// is not a number.
int CompareWholeWithDouble(__int128 i, double d) {
  if (std::isnan(d)) return 2;
  // 2^127 is about 1.701e38, so below this bound the cast to __int128 cannot overflow. The two
  // tests that follow also take care of the infinities.
  constexpr double kBeyond = 1.7e38;  // past every whole number held
  if (d >= kBeyond) return -1;
  if (d <= -kBeyond) return 1;
  // Comparing with the floor avoids rounding `i` to a double. For 2 against 2.5 the floor is 2,
  // equal to `i`, and the remainder makes the result -1; for -2 against -2.5 the floor is -3 and
  // the result is 1.
  const double floor = std::floor(d);
  const auto f = static_cast<__int128>(floor);
  if (i != f) return i < f ? -1 : 1;
  return d > floor ? -1 : 0;
}

// Converts no whole number to a double, so 9007199254740993 is greater than 9007199254740992.0,
// although as doubles the two would be equal. The result 2 means there is no order, and callers
// must test for it before they look at the sign.
int Compare(const Number& a, const Number& b) {
  if (a.whole && b.whole) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  if (a.whole) return CompareWholeWithDouble(a.i, b.d);
  if (b.whole) {
    // The arguments are swapped, so the sign has to be turned back. The 2 is passed on as it is,
    // since -2 would read as "less".
    int c = CompareWholeWithDouble(b.i, a.d);
    return c == 2 ? 2 : -c;
  }
  if (std::isnan(a.d) || std::isnan(b.d)) return 2;
  return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
}

// `v` as messages show it at `at`: "unset" when absent, "[redacted]" where
// the place names a secret.
std::string Shown(const Value* v, const std::string& at) {
  // Tested before the path, so a message still says that a secret is unset; only its value is
  // hidden.
  if (v == nullptr || v->IsNull()) return "unset";
  return IsSecretPath(at) ? kRedacted : JournalJson(*v);
}

// Whether `got` at `place` is set (see $present).
bool Present(const Value* got, const Place& place) {
  if (got == nullptr || got->IsNull()) return false;
  // A metadata entry or a list item is set by being there, even when it is an empty text or 0.
  if (place.part == Place::Part::kMetadata || place.part == Place::Part::kItem) return true;
  if (got->IsArray()) return !got->Empty();
  if (place.part == Place::Part::kWhole && place.field->is_map()) {
    return got->IsObject() && got->MemberCount() > 0;
  }
  const pb::FieldDescriptor* f = ValueField(place);
  // A field that tracks presence counts as set even at its default, for instance an optional int32
  // holding 0. The tests further down are for values whose default cannot be told from unset.
  if (place.part == Place::Part::kWhole && f->has_presence()) return true;
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) return true;
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
    // Enum values appear by name, so the name of number 0 stands for the default. An enum without
    // a value 0 has no such default, and then a name always counts as set. A value that has no
    // name appears as a number, which the next return handles.
    const pb::EnumValueDescriptor* zero = f->enum_type()->FindValueByNumber(0);
    if (got->IsString()) return zero == nullptr || Name(*got) != zero->name();
    return !(got->IsInt() && got->GetInt() == 0);
  }
  if (got->IsString()) return got->GetStringLength() > 0 && Name(*got) != "0";
  if (got->IsBool()) return got->GetBool();
  if (got->IsNumber()) return got->GetDouble() != 0;
  return true;
}

// Whether `items` can be paired one to one with the expected `want`, each
// item with one that it holds for (a bipartite matching by augmenting
// paths: an expected value may be an operator that holds for several).
template <typename Expected>
bool Unordered(const std::vector<Expected>& want, const Value& items) {
  // The equal sizes make a full pairing of the expected values use up the items too. Two empty
  // lists pass this test and match, as the loops below then do nothing.
  if (!items.IsArray() || items.Size() != want.size()) return false;
  const size_t n = want.size();
  // The n by n answers are worked out once, because the search below may ask for the same pair
  // many times and Holds can walk deep values.
  std::vector<std::vector<bool>> fits(n, std::vector<bool>(n));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) fits[i][j] = want[i].Holds(&items[static_cast<unsigned>(j)]);
  }
  std::vector<int> owner(n, -1);  // item j -> expected
  std::vector<bool> seen;
  // Finds an item for expected value `i`, asking the present owner of a taken item to move
  // elsewhere. With want [{"$gt": 1}, 5] and items [5, 7], the first value takes 5; the second
  // fits only 5, so the first is moved to 7 and both are placed. Taking items greedily would fail
  // there.
  std::function<bool(size_t)> place = [&](size_t i) {
    for (size_t j = 0; j < n; ++j) {
      // An item is tried once in a round, which is what ends the recursion when owners ask each
      // other to move.
      if (!fits[i][j] || seen[j]) continue;
      seen[j] = true;
      if (owner[j] < 0 || place(static_cast<size_t>(owner[j]))) {
        owner[j] = static_cast<int>(i);
        return true;
      }
    }
    return false;
  };
  for (size_t i = 0; i < n; ++i) {
    // Each expected value starts a new round. Marks left from the one before would hide items that
    // can be reached again now that owners have changed.
    seen.assign(n, false);
    // When no chain of moves frees an item for this value, no other pairing can place them all, so
    // there is no need to go on.
    if (!place(i)) return false;
  }
  return true;
}

}  // namespace

// An empty object is not an operator object; it is a plain pattern that holds for an object with
// whatever members. Unknown names such as "$foo" do count, so that Expected::Read can report them
// by name.
bool IsOperatorObject(const Value& v) {
  if (!v.IsObject() || v.MemberCount() == 0) return false;
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    if (!absl::StartsWith(Name(it->name), "$")) return false;
  }
  return true;
}

// Looks at every depth of objects and lists, and does not ask whether a "$" key is a known
// operator or is mixed with other keys; Expected::Read sorts that out.
bool HasOperators(const Value& v) {
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (absl::StartsWith(Name(it->name), "$") || HasOperators(it->value)) return true;
    }
  } else if (v.IsArray()) {
    for (const Value& item : v.GetArray()) {
      if (HasOperators(item)) return true;
    }
  }
  return false;
}

// Objects match as subsets, lists by length and order, other values by equality. Want {"a": 1,
// "b": null} holds for {"a": 1, "c": 3}, where "c" is ignored and "b" is missing as asked, but not
// for {"a": 1, "b": 2}.
bool PlainMatches(const Value& want, const Value& got) {
  if (want.IsObject()) {
    if (!got.IsObject()) return false;
    for (auto it = want.MemberBegin(); it != want.MemberEnd(); ++it) {
      auto g = got.FindMember(it->name);
      // Null asks for an unset member, and a missing one satisfies it. This has to come before the
      // branch below, which fails for a missing member.
      if (it->value.IsNull()) {
        if (g != got.MemberEnd() && !g->value.IsNull()) return false;
      } else if (g == got.MemberEnd() || !PlainMatches(it->value, g->value)) {
        return false;
      }
    }
    return true;
  }
  if (want.IsArray()) {
    if (!got.IsArray() || got.Size() != want.Size()) return false;
    for (rapidjson::SizeType i = 0; i < want.Size(); ++i) {
      if (!PlainMatches(want[i], got[i])) return false;
    }
    return true;
  }
  return want == got;
}

// `match` must be an object. What is kept is copied deeply into `a`, so `out` does not depend on
// `match` but must not outlive the pool. Operator objects, and lists with an operator somewhere
// inside, are left out whole.
void WithoutOperators(const Value& match, Value* out, Pool& a) {
  out->SetObject();
  for (auto it = match.MemberBegin(); it != match.MemberEnd(); ++it) {
    const Value& v = it->value;
    if (!HasOperators(v)) {
      out->AddMember(Value(it->name, a), Value(v, a), a);
    } else if (v.IsObject() && !IsOperatorObject(v)) {
      Value inner;
      WithoutOperators(v, &inner, a);
      // An inner object left empty is dropped, because PlainMatches would still require that field
      // to be there. {"a": 1, "b": {"c": {"$gt": 2}}} thus becomes {"a": 1}.
      if (inner.MemberCount() > 0) out->AddMember(Value(it->name, a), inner, a);
    }
  }
}

// Takes the choice of fields from `written` and their values from `canon`, so the pattern asks
// only about the fields its writer named, in canonical spelling. Each key of `written` must name a
// field of `type`: the result of FindJsonField is used without a null check.
void Canonicalise(const Value& written, const Value& canon, const pb::Descriptor* type, Value* out,
                  Pool& a) {
  out->SetObject();
  for (auto it = written.MemberBegin(); it != written.MemberEnd(); ++it) {
    const pb::FieldDescriptor* f = FindJsonField(type, Name(it->name));
    Value key(f->json_name().c_str(), a);
    Value value;  // null: the field is unset
    auto c = canon.FindMember(f->json_name().c_str());
    if (c != canon.MemberEnd()) {
      // Only a single ordinary message is narrowed to its written fields. Lists, maps (which count
      // as repeated) and types with a JSON form of their own are copied whole from `canon`.
      if (f->message_type() != nullptr && !f->is_repeated() && !HasOwnJsonForm(f->message_type()) &&
          it->value.IsObject() && c->value.IsObject()) {
        Canonicalise(it->value, c->value, f->message_type(), &value, a);
      } else {
        value.CopyFrom(c->value, a);
      }
    }
    out->AddMember(key, value, a);
  }
}

// Follows the rules of PlainMatches but adds a message to `out` for each difference, or for the
// first only when `all` is false, and adds the members that match to `*held`. The two must agree,
// since Expected::Why comes here after PlainMatches has said no.
bool PlainDiffer(const Value& want, const Value& got, const std::string& at, bool all, int* held,
                 std::vector<std::string>* out) {
  if (want.IsObject() && got.IsObject()) {
    bool same = true;
    for (auto it = want.MemberBegin(); it != want.MemberEnd(); ++it) {
      std::string key = absl::StrCat(at, ".", it->name.GetString());
      auto g = got.FindMember(it->name);
      bool equal = true;
      if (it->value.IsNull()) {
        if (g != got.MemberEnd() && !g->value.IsNull()) {
          out->push_back(absl::StrCat(key, " is unset, the request has ", Shown(&g->value, key)));
          equal = false;
        }
      } else if (g == got.MemberEnd() || g->value.IsNull()) {
        out->push_back(
            absl::StrCat(key, " is ", Shown(&it->value, key), ", the request leaves it unset"));
        equal = false;
      } else {
        equal = PlainDiffer(it->value, g->value, key, all, held, out);
      }
      if (!equal) {
        if (!all) return false;
        same = false;
        continue;
      }
      // A matching object counts once itself, on top of what the recursion counted for its
      // members: {"a": {"b": 1}} adds 2. Conditions runs this same code, so its totals use the
      // same count.
      ++*held;
    }
    return same;
  }
  // Lists are compared as a whole and give one message for the list, not one for each item. A
  // match here leaves `*held` alone; the caller counts it.
  if (PlainMatches(want, got)) return true;
  out->push_back(absl::StrCat(at, " is ", Shown(&want, at), ", the request has ", Shown(&got, at)));
  return false;
}

// One operator of an object, read.
struct Expected::Operator {
  Op op;
  // Points into kOperators. It is null only while Expected::Read is still looking for the name.
  const char* name;
  std::string operand;                 // as written, compact (messages show it)
  std::string text;                    // a text operand
  // RE2 objects can be neither copied nor moved, so a pointer is needed for an Operator to move
  // into its vector.
  std::shared_ptr<const re2::RE2> re;  // $regex
  Number number;                       // $gt, $gte, $lt, $lte
  bool flag = false;                   // $present
  uint64_t size = 0;                   // $size
  // Stays empty for a $contains whose operand is a bare text, and Holds takes that as the sign to
  // use `text` instead.
  std::vector<Expected> values;        // $contains (an item), $anyOf, $not, $unordered, $eq

  bool Holds(const Value* got, const Place& place) const;
};

// `got` is null for an absent value. Only $anyOf, $not, $eq and $present can hold then: {"$not":
// {"$gt": 5}} holds for an unset field, while {"$size": 0} does not. `place` is used by $present
// alone.
bool Expected::Operator::Holds(const Value* got, const Place& place) const {
  const bool text = got != nullptr && got->IsString();
  switch (op) {
    case Op::kRegex:
      // The expression has to match the whole text: "ab" does not hold for "cab", ".*ab" does.
      return text &&
             re2::RE2::FullMatch(re2::StringPiece(got->GetString(), got->GetStringLength()), *re);
    case Op::kContains:
      // A bare text operand is looked for as a substring in a text, but must equal a whole item in
      // a list. The second case arises at kAny places, where the kind of value is known only once
      // a request is there.
      if (text && values.empty()) return absl::StrContains(Name(*got), this->text);
      if (got == nullptr || !got->IsArray()) return false;
      for (const Value& item : got->GetArray()) {
        if (values.empty() ? item.IsString() && Name(item) == this->text : values[0].Holds(&item)) {
          return true;
        }
      }
      return false;
    case Op::kStartsWith:
      return text && absl::StartsWith(Name(*got), this->text);
    case Op::kEndsWith:
      return text && absl::EndsWith(Name(*got), this->text);
    case Op::kAnyOf:
      for (const Expected& e : values) {
        if (e.Holds(got)) return true;
      }
      return false;
    case Op::kNot:
      return !values[0].Holds(got);
    case Op::kGt:
    case Op::kGte:
    case Op::kLt:
    case Op::kLte: {
      if (got == nullptr) return false;
      std::optional<Number> n = NumberOf(*got);
      if (!n) return false;
      const int c = Compare(*n, number);
      // NaN has no order, so no comparison holds for it, not even $lte. Without this test the 2
      // would pass as "greater".
      if (c == 2) return false;
      return op == Op::kGt ? c > 0 : op == Op::kGte ? c >= 0 : op == Op::kLt ? c < 0 : c <= 0;
    }
    case Op::kPresent:
      return Present(got, place) == flag;
    case Op::kUnordered:
      return got != nullptr && Unordered(values, *got);
    case Op::kSize:
      return got != nullptr && got->IsArray() && got->Size() == size;
    case Op::kEq:
      return values[0].Holds(got);
  }
  return false;
}

// Defined here, after Operator, because moving or destroying `operators_` needs the complete type.
Expected::Expected() = default;
Expected::Expected(Expected&&) noexcept = default;
Expected& Expected::operator=(Expected&&) noexcept = default;
Expected::~Expected() = default;

namespace {

// Reads plain values in their canonical form, each through the library as
// a member of a message of the type that holds the field.
class PlainReader {
 public:
  PlainReader(const Place& place, const std::string& at) : place_(place), at_(at) {}

  // Writes the canonical value to `out`, allocated in `a`. Null is accepted at every place and
  // stays null, which the rest of the code reads as "must be unset".
  absl::Status Read(const Value& v, Value* out, Pool& a) {
    if (v.IsNull()) {
      out->SetNull();
      return absl::OkStatus();
    }
    if (place_.part == Place::Part::kMetadata) {
      if (!v.IsString()) return Bad(at_, absl::StrCat("must be a text, not ", json::TypeName(v)));
      out->CopyFrom(v, a);
      return absl::OkStatus();
    }
    // The shortcut below asks for the exact field type, not just the shape. Bytes, enums,
    // timestamps and the wrappers share these shapes, but their texts still have to be checked by
    // the library.
    const Shape shape = ShapeOf(place_);
    const pb::FieldDescriptor* f = ValueField(place_);
    // The canonical form of a text of a string field, and of true or false,
    // is the value itself.
    if ((shape == Shape::kText && v.IsString() && f->type() == pb::FieldDescriptor::TYPE_STRING) ||
        (shape == Shape::kBool && v.IsBool() && f->type() == pb::FieldDescriptor::TYPE_BOOL)) {
      out->CopyFrom(v, a);
      return absl::OkStatus();
    }
    return ReadThroughMessage(v, out, a);
  }

 private:
  // Builds a request message that holds only this field, has protobuf parse it and prints it back,
  // then picks the value out again. For an item 7 of a repeated field "tags" the text parsed is
  // {"tags":[7]}, and element 0 of the printed list is the result.
  absl::Status ReadThroughMessage(const Value& v, Value* out, Pool& a) {
    const pb::FieldDescriptor* field = place_.field;
    const pb::Descriptor* holder = field->containing_type();
    rapidjson::Document wrapper(rapidjson::kObjectType);
    auto& wa = wrapper.GetAllocator();
    // A deep copy: `v` is const, and the value is about to be moved into the wrapper.
    Value value(v, wa);
    if (place_.part == Place::Part::kItem) {
      Value list(rapidjson::kArrayType);
      list.PushBack(value, wa);
      value = std::move(list);
    } else if (place_.part == Place::Part::kMapValue) {
      Value map(rapidjson::kObjectType);
      map.AddMember(Value(MapKey(), wa), value, wa);
      value = std::move(map);
    }
    wrapper.AddMember(Value(field->json_name().c_str(), wa), value, wa);
    const pb::FieldDescriptor* f = ValueField(place_);
    if (f->message_type() != nullptr) {
      if (absl::Status s = CheckJsonKeys(v, f->message_type(), at_); !s.ok()) return s;
    }
    // The generated factory has prototypes only for message types compiled into the program, so
    // `holder` must be one of those.
    std::unique_ptr<pb::Message> message(
        pb::MessageFactory::generated_factory()->GetPrototype(holder)->New());
    auto s = pb::util::JsonStringToMessage(json::Write(wrapper), message.get());
    if (!s.ok()) {
      return Bad(at_, absl::StrCat(JournalJson(v), " is not ", Describe(place_), ": ",
                                   s.message().as_string()));
    }
    rapidjson::Document canon = CanonicalRequest(*message);
    const Value* c = nullptr;
    if (auto m = canon.FindMember(field->json_name().c_str()); m != canon.MemberEnd()) {
      c = &m->value;
      if (place_.part == Place::Part::kItem) {
        c = c->IsArray() && c->Size() == 1 ? &(*c)[0] : nullptr;
      } else if (place_.part == Place::Part::kMapValue) {
        auto e = c->IsObject() ? c->FindMember(MapKey()) : c->MemberEnd();
        c = c->IsObject() && e != c->MemberEnd() ? &e->value : nullptr;
      }
    }
    // The printed form left the value out, as it may for a default. The pattern then expects the
    // field to be unset, which is how a request with the same value looks.
    if (c == nullptr) {
      out->SetNull();
    } else if (f->message_type() != nullptr && !HasOwnJsonForm(f->message_type()) &&
               !(place_.part == Place::Part::kWhole && field->is_repeated()) && v.IsObject() &&
               c->IsObject()) {
      Canonicalise(v, *c, f->message_type(), out, a);  // a message as a subset
    } else {
      // Copied into `a`, because `canon` and the memory behind `c` end with this function.
      out->CopyFrom(*c, a);
    }
    return absl::OkStatus();
  }

  // A key that every map key type reads.
  const char* MapKey() const {
    return place_.field->message_type()->map_key()->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL
               ? "true"
               : "1";
  }

  // Both members are references, so a reader must not outlive the arguments it was made from;
  // ReadPlain uses it within one expression.
  const Place& place_;
  const std::string& at_;
};

// The words of an operator's value: how a message shows it.
std::string Written(const Value& v) { return JournalJson(v); }

}  // namespace

// The order of the tests matters. Operator objects come first, then objects that mix "$" keys with
// others are refused, then values without operators at any depth become one plain node. What is
// left has operators further down and is read member by member or item by item. The first error
// ends the reading.
absl::StatusOr<Expected> Expected::Read(const Value& v, const Place& place, const std::string& at) {
  Expected e;
  e.place_ = place;
  const Shape shape = ShapeOf(place);
  if (IsOperatorObject(v)) {
    e.kind_ = Kind::kOperators;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      const absl::string_view name = Name(it->name);
      const Value& operand = it->value;
      Operator o;
      o.name = nullptr;
      for (const auto& [known, op] : kOperators) {
        if (name == known) {
          o.op = op;
          o.name = known;
        }
      }
      if (o.name == nullptr) {
        return Bad(
            at, absl::StrCat("unknown operator ", Quote(name), DidYouMean(name),
                             DidYouMean(name).empty() ? " (see the operators in the guide)" : ""));
      }
      // JSON text can repeat a key and rapidjson keeps both members, so {"$gt": 1, "$gt": 5} gets
      // this far and is refused here.
      for (const Operator& earlier : e.operators_) {
        if (earlier.op == o.op) return Bad(at, absl::StrCat(o.name, " is given twice"));
      }
      o.operand = Written(operand);
      const std::string here = absl::StrCat(at, ".", name);
      // Refuses an operator that could not hold at a place of this type. A kAny place accepts them
      // all, since its values have no fixed kind, and Holds then returns false for a value of the
      // wrong kind.
      auto applies = [&](std::initializer_list<Shape> shapes) -> absl::Status {
        if (shape == Shape::kAny) return absl::OkStatus();
        for (Shape s : shapes) {
          if (s == shape) return absl::OkStatus();
        }
        // The wording is worked out from the shapes passed in: one shape means texts unless it is
        // kList or kNumber, and two mean texts and lists. A new combination needs its own words
        // here.
        std::string of = "texts";
        if (shapes.size() == 1 && *shapes.begin() == Shape::kList) of = "lists";
        if (shapes.size() == 1 && *shapes.begin() == Shape::kNumber) of = "numbers";
        if (shapes.size() == 2) of = "texts and lists";
        return Bad(at, absl::StrCat(o.name, " applies to ", of, ", and this is ", Describe(place)));
      };
      auto text_operand = [&]() -> absl::Status {
        if (!operand.IsString()) {
          return Bad(here, absl::StrCat("must be a text, not ", json::TypeName(operand)));
        }
        o.text.assign(operand.GetString(), operand.GetStringLength());
        return absl::OkStatus();
      };
      // `of` is the place each element is read for: the operator's own place for $anyOf, a single
      // item of the list for $unordered. Elements are read as patterns, so they may hold operators
      // themselves.
      auto list_operand = [&](const Place& of, bool may_be_empty) -> absl::Status {
        if (!operand.IsArray() || (!may_be_empty && operand.Empty())) {
          return Bad(here,
                     absl::StrCat("must be a list of values", may_be_empty ? "" : ", one or more",
                                  ", not ",
                                  operand.IsArray() ? "an empty list" : json::TypeName(operand)));
        }
        for (rapidjson::SizeType i = 0; i < operand.Size(); ++i) {
          absl::StatusOr<Expected> item = Read(operand[i], of, absl::StrCat(here, "[", i, "]"));
          if (!item.ok()) return item.status();
          o.values.push_back(*std::move(item));
        }
        return absl::OkStatus();
      };
      absl::Status s;
      switch (o.op) {
        case Op::kRegex: {
          if (s = applies({Shape::kText}); !s.ok()) break;
          if (s = text_operand(); !s.ok()) break;
          re2::RE2::Options options;
          // RE2 would otherwise log a bad expression itself; here the error goes back to the
          // caller in the status.
          options.set_log_errors(false);
          auto re = std::make_shared<re2::RE2>(o.text, options);
          if (!re->ok()) {
            s = Bad(here,
                    absl::StrCat(Quote(o.text), " is not a regular expression: ", re->error()));
            break;
          }
          o.re = std::move(re);
          break;
        }
        case Op::kContains:
          if (s = applies({Shape::kText, Shape::kList}); !s.ok()) break;
          if (shape == Shape::kList) {
            // For a list the operand is a pattern for one item, so {"$contains": {"$gt": 3}} asks
            // for an item above 3.
            absl::StatusOr<Expected> item = Read(operand, {place.field, Place::Part::kItem}, here);
            if (!item.ok()) return item.status();
            o.values.push_back(*std::move(item));
          } else {
            s = text_operand();
          }
          break;
        case Op::kStartsWith:
        case Op::kEndsWith:
          if (s = applies({Shape::kText}); s.ok()) s = text_operand();
          break;
        case Op::kAnyOf:
          // An empty list is refused, because a $anyOf without choices could not hold for a value.
          s = list_operand(place, false);
          break;
        case Op::kNot:
        // $not takes a further pattern, operators included. $eq reads its operand as plain data,
        // so the "$" keys in {"$eq": {"$a": 1}} are ordinary keys.
        case Op::kEq: {
          absl::StatusOr<Expected> value =
              o.op == Op::kNot ? Read(operand, place, here) : ReadPlain(operand, place, here);
          if (!value.ok()) return value.status();
          o.values.push_back(*std::move(value));
          break;
        }
        case Op::kGt:
        case Op::kGte:
        case Op::kLt:
        case Op::kLte: {
          if (s = applies({Shape::kNumber}); !s.ok()) break;
          std::optional<Number> n = NumberOf(operand);
          // NaN is refused as a bound because no comparison with it would hold. The infinities are
          // accepted.
          if (!n || (!n->whole && std::isnan(n->d))) {
            s = Bad(here, absl::StrCat(
                              "must be a number, or a text of one, not ",
                              operand.IsString() ? Quote(Name(operand)) : json::TypeName(operand)));
            break;
          }
          o.number = *n;
          break;
        }
        case Op::kPresent:
          if (!operand.IsBool()) {
            s = Bad(here, absl::StrCat("must be true or false, not ", json::TypeName(operand)));
          }
          o.flag = operand.IsBool() && operand.GetBool();
          break;
        case Op::kUnordered:
          if (s = applies({Shape::kList}); s.ok()) {
            // An empty list is allowed here, and holds for an empty list.
            s = list_operand({place.field, Place::Part::kItem}, true);
          }
          break;
        case Op::kSize:
          if (s = applies({Shape::kList}); !s.ok()) break;
          // Turns down negative numbers and also 2.0, which rapidjson keeps as a double.
          if (!operand.IsUint64()) {
            s = Bad(here, "must be a whole number of items, 0 or more");
            break;
          }
          o.size = operand.GetUint64();
          break;
      }
      if (!s.ok()) return s;
      e.operators_.push_back(std::move(o));
    }
    return e;
  }
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (absl::StartsWith(Name(it->name), "$")) {
        // IsOperatorObject said no although a "$" key was found, so there is at least one key
        // without "$". The last of these is named, and the hint helps when it is an operator that
        // lost its "$", as in {"$gte": 1, "lt": 5}.
        std::string other;
        for (auto k = v.MemberBegin(); k != v.MemberEnd(); ++k) {
          if (!absl::StartsWith(Name(k->name), "$")) other = std::string(Name(k->name));
        }
        return Bad(at,
                   absl::StrCat("mixes operators (", Quote(Name(it->name)), ") with ", Quote(other),
                                ", which is not one: an object of operators holds only "
                                "\"$\" keys (to match an object with \"$\" keys, write "
                                "{\"$eq\": {...}})",
                                DidYouMean(other)));
      }
    }
  }
  if (!HasOperators(v)) return ReadPlain(v, place, at);
  if (v.IsObject() && (shape == Shape::kMessage || shape == Shape::kMap)) {
    e.kind_ = Kind::kFields;
    const pb::FieldDescriptor* f = ValueField(place);
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      const absl::string_view key = Name(it->name);
      // Set up for an entry of a map, whose key is used as written. For a message, the branch
      // below replaces both the field and the part.
      Place inner{place.field, Place::Part::kMapValue};
      std::string canonical(key);
      if (shape == Shape::kMessage) {
        inner.field = FindJsonField(f->message_type(), key);
        inner.part = Place::Part::kWhole;
        if (inner.field == nullptr) {
          return Bad(at,
                     absl::StrCat("no field ", Quote(key), " in ", f->message_type()->full_name()));
        }
        // Holds looks members up in the canonical request, so the key is stored as json_name.
        // Error paths keep the spelling of the pattern.
        canonical = inner.field->json_name();
      }
      absl::StatusOr<Expected> value = Read(it->value, inner, absl::StrCat(at, ".", key));
      if (!value.ok()) return value.status();
      e.fields_.emplace_back(std::move(canonical), *std::move(value));
    }
    return e;
  }
  if (v.IsArray() && shape == Shape::kList) {
    // Items are held to their positions, and the request's list must have the same length;
    // $unordered and $contains are the ways to ask for less.
    e.kind_ = Kind::kItems;
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      absl::StatusOr<Expected> item =
          Read(v[i], {place.field, Place::Part::kItem}, absl::StrCat(at, "[", i, "]"));
      if (!item.ok()) return item.status();
      e.items_.push_back(*std::move(item));
    }
    return e;
  }
  // Reached when operators sit inside a value that cannot be taken apart by type, such as an
  // object given for a number, or a nested pattern at a kAny place.
  return Bad(at, absl::StrCat("is ", Describe(place), ", not ", json::TypeName(v)));
}

absl::StatusOr<Expected> Expected::ReadPlain(const Value& v, const Place& place,
                                             const std::string& at) {
  Expected e;
  e.place_ = place;
  e.kind_ = Kind::kPlain;
  // `plain_` keeps its strings and members in this pool, so the two must stay together. Holding
  // the pool by pointer keeps its address the same when the Expected is moved.
  e.pool_ = std::make_shared<Pool>(kPoolChunk);
  if (absl::Status s = PlainReader(place, at).Read(v, &e.plain_, *e.pool_); !s.ok()) return s;
  return e;
}

bool Expected::Holds(const Value* got) const {
  switch (kind_) {
    case Kind::kPlain:
      // A null pattern holds for a missing value and for an explicit null alike.
      if (plain_.IsNull()) return got == nullptr || got->IsNull();
      return got != nullptr && !got->IsNull() && PlainMatches(plain_, *got);
    case Kind::kFields:
      for (const auto& [key, value] : fields_) {
        // A missing member, or a `got` that is not an object, is passed down as null instead of
        // failing at once. {"a": {"b": {"$present": false}}} can therefore hold when "a" itself is
        // unset.
        const Value* member = nullptr;
        if (got != nullptr && got->IsObject()) {
          auto m = got->FindMember(Value(rapidjson::StringRef(key.data(), key.size())));
          if (m != got->MemberEnd()) member = &m->value;
        }
        if (!value.Holds(member)) return false;
      }
      return true;
    case Kind::kItems:
      if (got == nullptr || !got->IsArray() || got->Size() != items_.size()) return false;
      for (rapidjson::SizeType i = 0; i < got->Size(); ++i) {
        if (!items_[i].Holds(&(*got)[i])) return false;
      }
      return true;
    case Kind::kOperators:
      // The operators of one object must all hold, so {"$gte": 1, "$lt": 10} is a range.
      for (const Operator& o : operators_) {
        if (!o.Holds(got, place_)) return false;
      }
      return true;
  }
  return false;
}

// Must give the same verdict as Holds, kind by kind. When the pattern holds, `*held` grows by
// exactly Conditions(); when it fails and `all` is true, it grows by the parts that did hold, so
// the two numbers show how near a request came. With `all` false it stops at the first failure.
bool Expected::Why(const Value* got, const std::string& at, bool all, int* held,
                   std::vector<std::string>* out) const {
  switch (kind_) {
    case Kind::kPlain:
      if (Holds(got)) {
        *held += Conditions();
        return true;
      }
      if (plain_.IsNull()) {
        out->push_back(absl::StrCat(at, " is unset, the request has ", Shown(got, at)));
      } else if (got == nullptr || got->IsNull()) {
        out->push_back(
            absl::StrCat(at, " is ", Shown(&plain_, at), ", the request leaves it unset"));
      } else {
        return PlainDiffer(plain_, *got, at, all, held, out);
      }
      return false;
    case Kind::kFields: {
      bool holds = true;
      for (const auto& [key, value] : fields_) {
        const Value* member = nullptr;
        if (got != nullptr && got->IsObject()) {
          auto m = got->FindMember(Value(rapidjson::StringRef(key.data(), key.size())));
          if (m != got->MemberEnd()) member = &m->value;
        }
        if (!value.Why(member, absl::StrCat(at, ".", key), all, held, out)) {
          holds = false;
          if (!all) return false;
        }
      }
      return holds;
    }
    case Kind::kItems:
      // With a different length the items cannot be lined up, so one message covers the list and
      // nothing is added to `*held`.
      if (got == nullptr || !got->IsArray() || got->Size() != items_.size()) {
        out->push_back(absl::StrCat(at, ": ", Shown(got, at), " is not a list of ", items_.size(),
                                    items_.size() == 1 ? " item" : " items"));
        return false;
      } else {
        bool holds = true;
        for (rapidjson::SizeType i = 0; i < got->Size(); ++i) {
          if (!items_[i].Why(&(*got)[i], absl::StrCat(at, "[", i, "]"), all, held, out)) {
            holds = false;
            if (!all) return false;
          }
        }
        return holds;
      }
    case Kind::kOperators: {
      bool holds = true;
      for (const Operator& o : operators_) {
        if (o.Holds(got, place_)) {
          // An operator counts as one condition, however much its operand holds.
          ++*held;
          continue;
        }
        holds = false;
        // The operand is hidden along with the value, since for a secret field it may spell out
        // the secret itself.
        out->push_back(absl::StrCat(at, ": ", Shown(got, at), " does not match ", o.name, " ",
                                    IsSecretPath(at) ? kRedacted : o.operand));
        if (!all) return false;
      }
      return holds;
    }
  }
  return false;
}

int Expected::Conditions() const {
  switch (kind_) {
    case Kind::kPlain: {
      if (plain_.IsNull() || !plain_.IsObject()) return 1;
      int held = 0;
      std::vector<std::string> unused;
      // Comparing the value with itself counts every member as held and adds no messages, so the
      // total follows the same counting as Why. {"a": {"b": 1}} gives 2 and {} gives 0.
      PlainDiffer(plain_, plain_, "", true, &held, &unused);
      return held;
    }
    case Kind::kFields: {
      int n = 0;
      for (const auto& [key, value] : fields_) n += value.Conditions();
      return n;
    }
    case Kind::kItems: {
      int n = 0;
      for (const Expected& item : items_) n += item.Conditions();
      return n;
    }
    case Kind::kOperators:
      return static_cast<int>(operators_.size());
  }
  return 0;
}

// `at` grows with each step down, because the redaction is decided by the full path of each value.
// Operators are joined by commas, as in "$gte 1, $lt 10".
std::string Expected::Words(const std::string& at) const {
  const bool secret = IsSecretPath(at);
  switch (kind_) {
    case Kind::kPlain:
      return plain_.IsNull() ? "unset" : secret ? kRedacted : JournalJson(plain_);
    case Kind::kFields: {
      std::vector<std::string> words;
      for (const auto& [key, value] : fields_) {
        words.push_back(absl::StrCat(key, " ", value.Words(absl::StrCat(at, ".", key))));
      }
      return absl::StrCat("{", absl::StrJoin(words, ", "), "}");
    }
    case Kind::kItems: {
      std::vector<std::string> words;
      for (size_t i = 0; i < items_.size(); ++i) {
        words.push_back(items_[i].Words(absl::StrCat(at, "[", i, "]")));
      }
      return absl::StrCat("[", absl::StrJoin(words, ", "), "]");
    }
    case Kind::kOperators: {
      std::vector<std::string> words;
      for (const Operator& o : operators_) {
        words.push_back(absl::StrCat(o.name, " ", secret ? kRedacted : o.operand));
      }
      return absl::StrJoin(words, ", ");
    }
  }
  return "";
}

// Walks down through ordinary nested messages and adds one entry for each field where operators
// begin. {"a": {"b": {"$gt": 1}}} gives the path [a, b] and the name "match.a.b". Lists, maps and
// types with their own JSON form are not entered; Expected::Read takes them whole. After an error
// `out` may already hold earlier entries.
absl::Status ReadOperatorPlaces(const Value& match, const pb::Descriptor* type,
                                const std::string& at, std::vector<ExpectedAt>* out,
                                const std::vector<std::string>& path) {
  const std::string shown =
      absl::StrCat("match", path.empty() ? "" : ".", absl::StrJoin(path, "."));
  for (auto it = match.MemberBegin(); it != match.MemberEnd(); ++it) {
    const Value& v = it->value;
    // Members without operators belong to the plain part that WithoutOperators keeps.
    if (!HasOperators(v)) continue;
    const absl::string_view key = Name(it->name);
    const pb::FieldDescriptor* f = FindJsonField(type, key);
    if (f == nullptr) {
      return Bad(at, absl::StrCat("no field ", Quote(key), " in ", type->full_name()));
    }
    const std::string here = absl::StrCat(at, ".", key);
    // A fresh copy for each member, so siblings do not see each other's steps. It holds json
    // names, which ValueAt needs, while `here` keeps the written spelling for errors.
    std::vector<std::string> inner = path;
    inner.push_back(f->json_name());
    if (v.IsObject() && !IsOperatorObject(v) && f->message_type() != nullptr && !f->is_repeated() &&
        !HasOwnJsonForm(f->message_type())) {
      if (absl::Status s = ReadOperatorPlaces(v, f->message_type(), here, out, inner); !s.ok()) {
        return s;
      }
      continue;
    }
    absl::StatusOr<Expected> e = Expected::Read(v, {f, Place::Part::kWhole}, here);
    if (!e.ok()) return e.status();
    out->push_back({std::move(inner), absl::StrCat(shown, ".", f->json_name()), *std::move(e)});
  }
  return absl::OkStatus();
}

// The result points into `request` and is good only as long as that is. It is null when a step is
// missing, null or not inside an object, which Holds and Why take as an absent value. An empty
// path gives the request itself.
const Value* ValueAt(const Value& request, const std::vector<std::string>& path) {
  const Value* v = &request;
  for (const std::string& key : path) {
    if (!v->IsObject()) return nullptr;
    auto m = v->FindMember(Value(rapidjson::StringRef(key.data(), key.size())));
    if (m == v->MemberEnd() || m->value.IsNull()) return nullptr;
    v = &m->value;
  }
  return v;
}

}  // namespace boxsim
