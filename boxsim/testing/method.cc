// Method: stubs and patterns built in steps, the conditions of their
// fields, and messages to and from Protocol Buffers JSON.
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/util/json_util.h>
#include <rapidjson/reader.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "console_client.h"
#include "zozurid/boxsim/testing.h"

namespace zozurid::boxsim {

namespace {

// `m` in Protocol Buffers JSON, or why not.
absl::StatusOr<std::string> ToJson(const google::protobuf::Message& m) {
  std::string out;
  // The printer's default options leave out fields without presence that hold their default value,
  // so an empty message gives {}.
  auto s = google::protobuf::util::MessageToJsonString(m, &out);
  if (!s.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(m.GetTypeName(), " to JSON: ", std::string(s.message())));
  }
  return out;
}

// A JSON value as read, its numbers as written (RapidJSON's writer does
// not give every double back exactly): an object's members in order, an
// array's elements, or the JSON of anything else.
struct Node {
  // Member holds a Node by value, so it is only declared here and defined once Node is complete; a
  // vector may be declared with an element type that is still incomplete.
  struct Member;
  enum class Kind { kScalar, kObject, kArray } kind = Kind::kScalar;
  // Ready to paste as JSON: a string keeps its quotes and escapes, a number the digits it was
  // written with.
  std::string json;             // kScalar
  std::vector<Member> members;  // kObject
  std::vector<Node> elements;   // kArray
};
struct Node::Member {
  std::string key;
  Node value;
};

// Reads a Node from RapidJSON's events, numbers as strings.
class NodeReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NodeReader> {
 public:
  Node root;

  // BaseReaderHandler sends the events that have no method here to Default, and false stops the
  // parser with an error. Numbers do not end up here, because Read has them delivered to
  // RawNumber.
  bool Default() { return false; }
  bool Null() { return Scalar("null"); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Scalar(std::string(s, n)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    // RapidJSON hands over the decoded text, so it is quoted again to be JSON. The length matters:
    // an escaped NUL may stand inside the string.
    return Scalar(internal::Quote(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // The key waits here for its value's event. Next copies it into the new member, so the keys of
    // a nested object may overwrite it.
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(Node::Kind::kObject); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Node::Kind::kArray); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // The next value's node, in the innermost open object or array.
  Node* Next() {
    // With nothing open the value is the document itself. For {"a":[1]}, the object becomes root,
    // "a" a member whose node turns into an array, and 1 an element of that array.
    if (open_.empty()) return &root;
    Node* in = open_.back();
    if (in->kind == Node::Kind::kArray) return &in->elements.emplace_back();
    return &in->members.emplace_back(Node::Member{key_, Node()}).value;
  }
  bool Scalar(std::string json) {
    Next()->json = std::move(json);
    return true;
  }
  // A node stays where it is while its own members are added.
  bool Open(Node::Kind kind) {
    Node* n = Next();
    n->kind = kind;
    open_.push_back(n);
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  // The path from the root to the innermost open node. The pointers lead into the vectors of their
  // parents, and they stay valid because only the innermost node's vectors grow; a child is popped
  // before its parent gets another entry that could move it.
  std::vector<Node*> open_;
  std::string key_;
};

// `json` as a Node; false when it is not JSON.
bool Read(const std::string& json, Node* out) {
  NodeReader reader;
  rapidjson::Reader parser;
  rapidjson::StringStream in(json.c_str());
  // The parser also refuses empty text and anything but whitespace after the value. On failure
  // *out keeps what it held.
  if (parser.Parse<rapidjson::kParseNumbersAsStringsFlag>(in, reader).IsError()) return false;
  *out = std::move(reader.root);
  return true;
}

// Recursive and compact. Member order, repeated keys and the spelling of numbers survive a Read
// and a Write: 1.50 stays 1.50.
std::string Write(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kScalar:
      return n.json;
    case Node::Kind::kArray: {
      std::vector<std::string> elements;
      for (const Node& e : n.elements) elements.push_back(Write(e));
      return absl::StrCat("[", absl::StrJoin(elements, ","), "]");
    }
    case Node::Kind::kObject: {
      std::vector<std::string> members;
      for (const auto& [key, value] : n.members) {
        members.push_back(absl::StrCat(internal::Quote(key), ":", Write(value)));
      }
      return absl::StrCat("{", absl::StrJoin(members, ","), "}");
    }
  }
  return "";
}

// Whether `n` reads as a condition: an object whose keys all begin with
// "$".
bool ReadsAsOperators(const Node& n) {
  // An empty object is a plain value, not a condition without operators. One key without "$" makes
  // the whole object plain too: {"$gt":1,"a":2} is data.
  if (n.kind != Node::Kind::kObject || n.members.empty()) return false;
  for (const auto& [key, unused] : n.members) {
    if (key.empty() || key[0] != '$') return false;
  }
  return true;
}

// `json`, a plain value, as the emulator reads it as one: an object whose
// keys would read as operators within {"$eq": ...}.
std::string PlainJson(const std::string& json) {
  Node n;
  // The look at the first character spares parsing for numbers, strings and arrays. As an example,
  // the plain object {"$gt":1} becomes {"$eq":{"$gt":1}}, so it is compared as data rather than
  // applied as an operator.
  if (json.empty() || json[0] != '{' || !Read(json, &n) || !ReadsAsOperators(n)) return json;
  return absl::StrCat("{\"$eq\":", json, "}");
}

// A finite `n` as a JSON number, the shortest that reads back the same.
std::string Number(double n) {
  char buf[32];
  // The shortest form of a double takes at most 24 characters, so the buffer is large enough. The
  // value must be finite, since to_chars would write "inf" or "nan", which are not JSON.
  return std::string(buf, std::to_chars(buf, buf + sizeof(buf), n).ptr);
}

// The name that Protocol Buffers JSON gives the field `name` (schema
// names in lowerCamel; JSON names stay).
std::string JsonName(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    // The underscore is dropped and the next character raised: device_id gives deviceId, and
    // deviceId gives itself, so the two spellings compare equal in MergeMatch.
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

// `base` (the match's object, "" for none) with each of `fields` (a dotted
// path, a JSON value) set in turn.
absl::StatusOr<std::string> MergeMatch(
    const std::string& base, const std::vector<std::pair<std::string, std::string>>& fields) {
  Node match;
  match.kind = Node::Kind::kObject;
  // Without a base the match starts as an empty object. A base that MatchJson took unchecked is
  // parsed here for the first time, and only when Field was used as well.
  if (!base.empty() && (!Read(base, &match) || match.kind != Node::Kind::kObject)) {
    return absl::InvalidArgumentError(
        absl::StrCat("match: Field needs a JSON object from MatchJson, not ", base));
  }
  for (const auto& [path, json] : fields) {
    // Splitting an empty path gives one empty name, so "" is refused below just like "a..b" or
    // ".a".
    std::vector<std::string> names = absl::StrSplit(path, '.');
    Node* at = &match;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (name.empty()) {
        return absl::InvalidArgumentError(
            absl::StrCat("Field \"", path, "\": a path of field names, one of them empty"));
      }
      Node* next = nullptr;
      for (auto& [key, value] : at->members) {
        // Comparing the JSON names lets the path device_id find a member written as deviceId;
        // otherwise the object would hold the same field twice. The member keeps the spelling it
        // had, and of several that fit, the last is taken.
        if (JsonName(key) == JsonName(name)) next = &value;
      }
      if (next == nullptr) {
        // A missing step is created as an empty object, so the path user.name on {} builds
        // {"user":{}} first and then {"user":{"name":{}}}, whose innermost object the condition
        // replaces after the loop.
        next = &at->members.emplace_back(Node::Member{name, Node()}).value;
        next->kind = Node::Kind::kObject;
      } else if (i + 1 < names.size() &&
                 (next->kind != Node::Kind::kObject || ReadsAsOperators(*next))) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Field \"", path, "\": ", absl::StrJoin(names.begin(), names.begin() + i + 1, "."),
            " is not a message but ", Write(*next)));
      }
      at = next;
    }
    // Replaces the node as a whole, so the order of Field calls counts: setting a after a.b
    // discards a.b, and setting the same path twice keeps the later condition.
    Read(json, at);  // a condition's JSON, always read
  }
  return Write(match);
}

}  // namespace

namespace internal {

// Builds Conditions from their parts. A Condition is in one of three states, which Json() tests in
// this order: an error in bad_, one or more entries in operators_, or else a plain value in
// plain_.
struct ConditionAccess {
  // The error travels inside the Condition, so the factories can be nested without a check at each
  // step. It comes out at Json(), from which Method::Field and Method::Metadata take it over.
  static Condition Bad(absl::Status status) {
    Condition c;
    c.bad_ = std::move(status);
    return c;
  }
  static Condition Operator(std::string op, std::string json) {
    Condition c;
    c.operators_.emplace_back(std::move(op), std::move(json));
    return c;
  }
  // The operator `op` of a list of `conditions`' JSON.
  static Condition OfList(std::string op, const std::vector<Condition>& conditions) {
    // The first element that has an error makes the whole condition that error. A plain 1 and a Gt
    // of 5 under "$anyOf" give {"$anyOf":[1,{"$gt":5}]}; no elements give an empty list.
    std::vector<std::string> list;
    for (const Condition& c : conditions) {
      absl::StatusOr<std::string> json = c.Json();
      if (!json.ok()) return Bad(json.status());
      list.push_back(*std::move(json));
    }
    return Operator(std::move(op), absl::StrCat("[", absl::StrJoin(list, ","), "]"));
  }
  // The operator `op` of `c`'s JSON.
  static Condition Of(std::string op, const Condition& c) {
    absl::StatusOr<std::string> json = c.Json();
    if (!json.ok()) return Bad(json.status());
    return Operator(std::move(op), *std::move(json));
  }
  static Condition Compare(const char* op, double n) {
    // A comparison with NaN or an infinity is refused, while the Condition made from such a double
    // is accepted and becomes a quoted string.
    if (!std::isfinite(n)) {
      return Bad(
          absl::InvalidArgumentError(absl::StrCat(op, " of a number that is not finite: ", n)));
    }
    return Operator(op, Number(n));
  }
  static Condition AllOf(const std::vector<Condition>& conditions) {
    // An empty result would have neither an operator nor a plain value, and its Json() would be
    // empty text.
    if (conditions.empty()) return Bad(absl::InvalidArgumentError("AllOf of no condition"));
    Condition all;
    for (const Condition& c : conditions) {
      if (!c.bad_.ok()) return c;
      std::vector<std::pair<std::string, std::string>> ops = c.operators_;
      // A plain value joins the others as "$eq", so two plain values clash like two equal
      // operators. The text goes in without PlainJson's wrapping, since it already stands under
      // "$eq".
      if (ops.empty()) ops.emplace_back("$eq", c.plain_);
      for (auto& [op, json] : ops) {
        // All operators end up as keys of one object, which can hold each key once: Ge of 1 and Lt
        // of 10 give {"$gte":1,"$lt":10}. HasSubstr and Contains share "$contains", so they cannot
        // be combined here either.
        for (const auto& [have, unused] : all.operators_) {
          if (have == op) {
            return Bad(absl::InvalidArgumentError(
                absl::StrCat("AllOf: ", op, " twice (one operator of each kind)")));
          }
        }
        all.operators_.emplace_back(std::move(op), std::move(json));
      }
    }
    return all;
  }
  static Condition Eq(const Condition& value) {
    if (!value.bad_.ok()) return value;
    // An operator under "$eq" would be compared as data, so it is refused. Reading value.Json()
    // without a check is fine, because bad_ was found OK just above.
    if (!value.operators_.empty()) {
      return Bad(absl::InvalidArgumentError(
          absl::StrCat("Eq takes a plain value, not the condition ", *value.Json())));
    }
    return Operator("$eq", value.plain_);
  }
};

}  // namespace internal

using internal::ConditionAccess;

// Without this overload a string literal would turn into the bool one, as a pointer converts to
// bool before a std::string is considered. Null is caught because a std::string must not be made
// from it.
Condition::Condition(const char* text) {
  if (text == nullptr) {
    bad_ = absl::InvalidArgumentError("a condition of a null text");
  } else {
    plain_ = internal::Quote(text);
  }
}
Condition::Condition(std::string text) : plain_(internal::Quote(text)) {}
Condition::Condition(bool value) : plain_(value ? "true" : "false") {}
Condition::Condition(int value) : plain_(std::to_string(value)) {}
// Integers are written from their own type and not by way of double, so 9007199254740993 keeps its
// last digit.
Condition::Condition(int64_t value) : plain_(std::to_string(value)) {}
Condition::Condition(uint64_t value) : plain_(std::to_string(value)) {}
// JSON has no number for these three values; Protocol Buffers JSON writes them as the strings used
// here.
Condition::Condition(double value) {
  if (std::isnan(value)) {
    plain_ = "\"NaN\"";
  } else if (std::isinf(value)) {
    plain_ = value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    plain_ = Number(value);
  }
}
Condition::Condition(const google::protobuf::Message& message) {
  absl::StatusOr<std::string> json = ToJson(message);
  if (json.ok()) {
    plain_ = *std::move(json);
  } else {
    bad_ = json.status();
  }
}

absl::StatusOr<std::string> Condition::Json() const {
  if (!bad_.ok()) return bad_;
  if (operators_.empty()) return PlainJson(plain_);
  std::string out = "{";
  for (const auto& [op, json] : operators_) {
    // A size of 1 means that only the opening brace is there, so the first operator gets no comma.
    absl::StrAppend(&out, out.size() > 1 ? "," : "", internal::Quote(op), ":", json);
  }
  return out + "}";
}

Condition MatchesRegex(std::string re) {
  return ConditionAccess::Operator("$regex", internal::Quote(re));
}
Condition HasSubstr(std::string text) {
  // The same operator as Contains: HasSubstr of "x" and Contains of a plain "x" both give
  // {"$contains":"x"}.
  return ConditionAccess::Operator("$contains", internal::Quote(text));
}
Condition StartsWith(std::string prefix) {
  return ConditionAccess::Operator("$startsWith", internal::Quote(prefix));
}
Condition EndsWith(std::string suffix) {
  return ConditionAccess::Operator("$endsWith", internal::Quote(suffix));
}
Condition Contains(Condition element) { return ConditionAccess::Of("$contains", element); }
Condition UnorderedElementsAre(std::vector<Condition> elements) {
  return ConditionAccess::OfList("$unordered", elements);
}
Condition SizeIs(size_t n) { return ConditionAccess::Operator("$size", std::to_string(n)); }
// Separate signed and unsigned overloads cover both 64-bit ranges exactly; the double one goes
// through Compare for its check.
Condition Gt(int64_t n) { return ConditionAccess::Operator("$gt", std::to_string(n)); }
Condition Gt(uint64_t n) { return ConditionAccess::Operator("$gt", std::to_string(n)); }
Condition Gt(double n) { return ConditionAccess::Compare("$gt", n); }
Condition Ge(int64_t n) { return ConditionAccess::Operator("$gte", std::to_string(n)); }
Condition Ge(uint64_t n) { return ConditionAccess::Operator("$gte", std::to_string(n)); }
Condition Ge(double n) { return ConditionAccess::Compare("$gte", n); }
Condition Lt(int64_t n) { return ConditionAccess::Operator("$lt", std::to_string(n)); }
Condition Lt(uint64_t n) { return ConditionAccess::Operator("$lt", std::to_string(n)); }
Condition Lt(double n) { return ConditionAccess::Compare("$lt", n); }
Condition Le(int64_t n) { return ConditionAccess::Operator("$lte", std::to_string(n)); }
Condition Le(uint64_t n) { return ConditionAccess::Operator("$lte", std::to_string(n)); }
Condition Le(double n) { return ConditionAccess::Compare("$lte", n); }
Condition IsSet() { return ConditionAccess::Operator("$present", "true"); }
Condition IsUnset() { return ConditionAccess::Operator("$present", "false"); }
Condition AnyOf(std::vector<Condition> conditions) {
  return ConditionAccess::OfList("$anyOf", conditions);
}
Condition Not(Condition c) { return ConditionAccess::Of("$not", c); }
Condition AllOf(std::vector<Condition> conditions) { return ConditionAccess::AllOf(conditions); }
Condition Eq(Condition value) { return ConditionAccess::Eq(value); }

namespace internal {

absl::Status ParseJson(const std::string& json, const char* what,
                       google::protobuf::Message* m) {
  // Empty text stands for a message that the call does not have, which is how ToCall stores a
  // missing or null one. An empty message is {} and parses.
  if (json.empty()) return absl::NotFoundError(absl::StrCat("the call has no ", what));
  auto s = google::protobuf::util::JsonStringToMessage(json, m);
  if (!s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(what, " as ", m->GetTypeName(), ": ",
                                                   std::string(s.message())));
  }
  return absl::OkStatus();
}

}  // namespace internal

Method::Method(std::string name) : name_(std::move(name)) {}

bool Method::Converted(const absl::StatusOr<std::string>& json) {
  // Only the first error is kept. The chain of calls goes on regardless, and Json() returns that
  // error in the end.
  if (!json.ok() && bad_.ok()) bad_ = json.status();
  return json.ok();
}

void Method::Set(const std::string& key, std::string json) {
  // A key set again keeps its first position and takes the new value, so the last of Delay,
  // DelayUniform and DelayLogNormal counts, as they share delayMs. The reply and replies keys are
  // separate, and neither replaces the other.
  for (auto& [k, v] : fields_) {
    if (k == key) {
      v = std::move(json);
      return;
    }
  }
  fields_.emplace_back(key, std::move(json));
}

Method& Method::Match(const google::protobuf::Message& request) {
  absl::StatusOr<std::string> json = ToJson(request);
  // Replaces an earlier Match or MatchJson but not the conditions from Field, which are kept apart
  // and laid over this object in Json(), whichever came first.
  if (Converted(json)) Set("match", *std::move(json));
  return *this;
}

Method& Method::MatchJson(std::string json_object) {
  Set("match", std::move(json_object));
  return *this;
}

Method& Method::Field(std::string path, Condition c) {
  // The condition is turned into JSON at once, but its path is not looked at until Json() merges
  // it, so a malformed path is reported there.
  absl::StatusOr<std::string> json = c.Json();
  if (!Converted(json)) return *this;
  bool have_match = false;
  for (const auto& [key, unused] : fields_) have_match = have_match || key == "match";
  if (!have_match) fields_.emplace_back("match", "");  // "match" where it first came
  match_fields_.emplace_back(std::move(path), *std::move(json));
  return *this;
}

Method& Method::Metadata(std::string key, Condition value) {
  absl::StatusOr<std::string> json = value.Json();
  if (!Converted(json)) return *this;
  metadata_.emplace_back(std::move(key), *std::move(json));
  return *this;
}

// The caller is one more metadata condition. The key must stay the same as kCallerKey in
// test_box.cc, which looks for it in a stub's metadata.
Method& Method::Uid(Condition uid) { return Metadata("x-zdlapi-uid", std::move(uid)); }

Method& Method::DeviceId(std::string device_id) {
  Set("deviceId", internal::Quote(device_id));
  return *this;
}

Method& Method::Reply(const google::protobuf::Message& reply) {
  absl::StatusOr<std::string> json = ToJson(reply);
  if (Converted(json)) Set("reply", *std::move(json));
  return *this;
}

// The messages are converted during the call, so the pointers must not be null but need not
// outlive it. If one fails to convert, no list is set at all.
Method& Method::Replies(const std::vector<const google::protobuf::Message*>& replies) {
  std::string list = "[";
  for (const google::protobuf::Message* r : replies) {
    absl::StatusOr<std::string> json = ToJson(*r);
    if (!Converted(json)) return *this;
    absl::StrAppend(&list, list.size() > 1 ? "," : "", *json);
  }
  Set("replies", list + "]");
  return *this;
}

Method& Method::ReplyJson(std::string json) {
  Set("reply", std::move(json));
  return *this;
}

Method& Method::Error(absl::StatusCode code, std::string message,
                      const std::vector<const google::protobuf::Message*>& details) {
  // The code goes by its name, such as NOT_FOUND, the form that CodeNamed in test_box.cc reads
  // back.
  std::string json = absl::StrCat("{\"code\":", internal::Quote(absl::StatusCodeToString(code)),
                                  ",\"message\":", internal::Quote(message));
  if (!details.empty()) {
    std::string list;
    for (const google::protobuf::Message* d : details) {
      // Packed, a message's JSON carries its "@type".
      google::protobuf::Any any;
      any.PackFrom(*d);
      absl::StatusOr<std::string> one = ToJson(any);
      if (!Converted(one)) return *this;
      absl::StrAppend(&list, list.empty() ? "" : ",", *one);
    }
    absl::StrAppend(&json, ",\"details\":[", list, "]");
  }
  Set("error", json + "}");
  return *this;
}

Method& Method::Times(int n) {
  Set("times", std::to_string(n));
  return *this;
}

Method& Method::Priority(int priority) {
  Set("priority", std::to_string(priority));
  return *this;
}

namespace {

// A duration in milliseconds as the console reads it: whole microseconds.
std::string Ms(absl::Duration d) { return absl::StrFormat("%.3f", absl::ToDoubleMilliseconds(d)); }

}  // namespace

Method& Method::DelayUniform(absl::Duration min, absl::Duration max) {
  // The fraction is kept: 1500 microseconds are written as 1.500. Delay below writes the same key
  // as a single whole number instead of an object.
  Set("delayMs", absl::StrCat("{\"min\":", Ms(min), ",\"max\":", Ms(max), "}"));
  return *this;
}

Method& Method::DelayLogNormal(absl::Duration median, double sigma, absl::Duration max) {
  // Seventeen significant digits are enough for a double to read back as the same value.
  Set("delayMs", absl::StrCat("{\"median\":", Ms(median), ",\"sigma\":",
                              absl::StrFormat("%.17g", sigma), ",\"max\":", Ms(max), "}"));
  return *this;
}

Method& Method::Header(std::string key, std::string value) {
  header_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Method& Method::Trailer(std::string key, std::string value) {
  trailer_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Method& Method::Chance(double p) {
  Set("chance", absl::StrFormat("%.17g", p));
  return *this;
}

Method& Method::BreakAfter(int n) {
  Set("breakAfter", std::to_string(n));
  return *this;
}

Method& Method::MessageDelay(absl::Duration delay) {
  Set("messageDelayMs", std::to_string(absl::ToInt64Milliseconds(delay)));
  return *this;
}

Method& Method::Hold() {
  Set("hold", "true");
  return *this;
}

Method& Method::Quota(int calls, absl::Duration per, QuotaBy by) {
  // Five calls per second for each caller give {"calls":5,"perMs":1000,"by":"uid"}.
  Set("quota", absl::StrCat("{\"calls\":", calls, ",\"perMs\":", absl::ToInt64Milliseconds(per),
                            ",\"by\":", by == QuotaBy::kCaller ? "\"uid\"" : "\"method\"",
                            "}"));
  return *this;
}

Method& Method::Scenario(std::string name, std::string state, std::string new_state) {
  Set("scenario", internal::Quote(name));
  // An empty state or new_state writes nothing, so it also leaves in place one that an earlier
  // call of Scenario set.
  if (!state.empty()) Set("state", internal::Quote(state));
  if (!new_state.empty()) Set("newState", internal::Quote(new_state));
  return *this;
}

Method& Method::Delay(absl::Duration delay) {
  // Cut to whole milliseconds: 1500 microseconds become 1, and anything shorter than a millisecond
  // becomes 0.
  Set("delayMs", std::to_string(absl::ToInt64Milliseconds(delay)));
  return *this;
}

absl::StatusOr<std::string> Method::Json() const {
  if (!bad_.ok()) return bad_;
  // The method comes first and is always there, so each later part can begin with a comma.
  // TestBox::Verify relies on the text ending in the object's closing brace.
  std::string out = absl::StrCat("{\"method\":", internal::Quote(name_));
  for (const auto& [key, value] : fields_) {
    // The merge waits until now so that it sees the final base object. Without Field conditions
    // the match is passed on exactly as it was given.
    if (key == "match" && !match_fields_.empty()) {
      absl::StatusOr<std::string> match = MergeMatch(value, match_fields_);
      if (!match.ok()) return match.status();
      absl::StrAppend(&out, ",\"match\":", *match);
    } else {
      absl::StrAppend(&out, ",\"", key, "\":", value);
    }
  }
  for (const auto& [key, entries] : {std::pair{"header", &header_}, {"trailer", &trailer_}}) {
    if (entries->empty()) continue;
    absl::StrAppend(&out, ",\"", key, "\":{");
    for (size_t i = 0; i < entries->size(); ++i) {
      absl::StrAppend(&out, i ? "," : "", internal::Quote((*entries)[i].first), ":",
                      internal::Quote((*entries)[i].second));
    }
    absl::StrAppend(&out, "}");
  }
  if (!metadata_.empty()) {
    absl::StrAppend(&out, ",\"metadata\":{");
    for (size_t i = 0; i < metadata_.size(); ++i) {
      // The values are conditions already in JSON and must not be quoted again, unlike the plain
      // strings of header and trailer.
      absl::StrAppend(&out, i ? "," : "", internal::Quote(metadata_[i].first), ":",
                      metadata_[i].second);
    }
    absl::StrAppend(&out, "}");
  }
  return out + "}";
}

}  // namespace zozurid::boxsim
