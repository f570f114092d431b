/*
 * Parses JSON text into a RapidJSON document, checks and reads fields of its objects, and writes
 * values back as text. Parse runs first and bounds the nesting; the field readers then work on
 * single objects, each taking a `where` that Bad puts before the message. They return at the first
 * problem found, and a reader that fails leaves its output as it was.
 */
#include "boxsim/base/json_fields.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/base/text.h"
#include "rapidjson/encodedstream.h"
#include "rapidjson/error/en.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim::json {

absl::Status Bad(const std::string& where, const std::string& what) {
  return absl::InvalidArgumentError(where.empty() ? what : absl::StrCat(where, ": ", what));
}

const char* TypeName(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "a boolean";
    case rapidjson::kObjectType: return "an object";
    case rapidjson::kArrayType: return "an array";
    case rapidjson::kStringType: return "a text";
    case rapidjson::kNumberType: return "a number";
  }
  return "a value";
}

// Stops at the first unknown key and lists the known ones in the message. `obj` must already be
// known to be an object, as RapidJSON's member functions require; ParseStatus checks that before
// calling.
absl::Status OnlyKeys(const Value& obj, const std::string& where,
                      const std::vector<absl::string_view>& allowed) {
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    absl::string_view key(it->name.GetString(), it->name.GetStringLength());
    if (key == "comment") continue;
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      std::vector<std::string> quoted;
      for (absl::string_view a : allowed) quoted.push_back(Quote(a));
      return Bad(where, absl::StrCat("unknown key ", Quote(key), " (known keys: ",
                                     absl::StrJoin(quoted, ", "), ")"));
    }
  }
  return absl::OkStatus();
}

// An absent key is a success that does not touch `out`, so a caller puts its default there
// beforehand. A null value is not the same as an absent key: it is refused as the wrong type.
absl::Status GetText(const Value& obj, const char* key, const std::string& where,
                     std::string* out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return absl::OkStatus();
  if (!it->value.IsString()) {
    return Bad(where, absl::StrCat(Quote(key), " must be a text, not ", TypeName(it->value)));
  }
  // Copied by length, since a JSON text may contain a NUL character.
  out->assign(it->value.GetString(), it->value.GetStringLength());
  return absl::OkStatus();
}

// Follows GetText's rule for absent keys. Only true and false pass; the number 1 or the text
// "true" is an error.
absl::Status GetBool(const Value& obj, const char* key, const std::string& where,
                     bool* out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return absl::OkStatus();
  if (!it->value.IsBool()) {
    return Bad(where, absl::StrCat(Quote(key), " must be true or false, not ",
                                   TypeName(it->value)));
  }
  *out = it->value.GetBool();
  return absl::OkStatus();
}

namespace {

std::string CodeNames() {
  std::vector<std::string> names;
  // Starts at 1 to leave out OK, which ParseStatus does not accept.
  for (int c = 1; c <= 16; ++c) {
    names.push_back(absl::StatusCodeToString(static_cast<absl::StatusCode>(c)));
  }
  return absl::StrJoin(names, ", ");
}

}  // namespace

// Checks shape, keys, code and message in that order, and assigns `out` only when all of them
// hold. The returned status tells whether the parsing worked; the status that was described goes
// to `out`.
absl::Status ParseStatus(const Value& v, const std::string& where,
                         absl::string_view default_message, std::optional<absl::Status>* out,
                         const std::vector<absl::string_view>& also) {
  if (!v.IsObject()) {
    return Bad(where, absl::StrCat("must be an object with \"code\" and \"message\", not ",
                                   TypeName(v)));
  }
  std::vector<absl::string_view> keys = {"code", "message"};
  keys.insert(keys.end(), also.begin(), also.end());
  if (absl::Status s = OnlyKeys(v, where, keys); !s.ok()) return s;
  auto code_it = v.FindMember("code");
  if (code_it == v.MemberEnd()) return Bad(where, "\"code\" is missing");
  const Value& code = code_it->value;
  // Stays -1 for an unknown name and for a value that is neither an int nor a text, so that the
  // range check below refuses them all.
  int number = -1;
  if (code.IsInt()) {
    number = code.GetInt();
  } else if (code.IsString()) {
    absl::string_view name(code.GetString(), code.GetStringLength());
    for (int c = 1; c <= 16; ++c) {
      // The match is exact, case included: "NOT_FOUND" gives 5, "not_found" gives nothing. "OK" is
      // not among the names tried and is refused as well.
      if (absl::StatusCodeToString(static_cast<absl::StatusCode>(c)) == name) number = c;
    }
  }
  if (number < 1 || number > 16) {
    return Bad(where, absl::StrCat("\"code\" must name a gRPC status other than OK (",
                                   CodeNames(), ") or be its number 1 to 16"));
  }
  // GetText overwrites the default only if "message" is present; an empty text that is present
  // does replace it.
  std::string message(default_message);
  if (absl::Status s = GetText(v, "message", where, &message); !s.ok()) return s;
  *out = absl::Status(static_cast<absl::StatusCode>(number), message);
  return absl::OkStatus();
}

namespace {

// Hands the reader's events on to a document being built, and stops the
// reader past kMaxDepth.
class DepthLimit {
 public:
  explicit DepthLimit(rapidjson::Document& doc) : doc_(doc) {}

  // Holds after a refusal too: the start that went too far has raised the depth, and the reader
  // stops before any end event could lower it.
  bool too_deep() const { return depth_ > kMaxDepth; }

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return doc_.RawNumber(s, n, copy);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  // Counts before it tests: the 128th level gives depth 128 and passes, the 129th gives 129 and
  // returns false. That makes the reader stop, and the document never hears of that level.
  bool StartObject() { return ++depth_ <= kMaxDepth && doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndObject(n);
  }
  bool StartArray() { return ++depth_ <= kMaxDepth && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndArray(n);
  }

 private:
  rapidjson::Document& doc_;
  // Objects and arrays open at this moment, counted together.
  int depth_ = 0;
};

}  // namespace

absl::Status Parse(absl::string_view text, rapidjson::Document* doc) {
  // Read iteratively: RapidJSON's default parse recurses once per level.
  rapidjson::ParseResult result;
  bool too_deep = false;
  // Populate runs this to feed the document and takes over the value built only if it returns
  // true. The result and the depth flag are kept outside, because the error message below needs
  // them once the reader is gone.
  auto read = [&](rapidjson::Document& d) {
    DepthLimit limit(d);
    rapidjson::MemoryStream bytes(text.data(), text.size());
    // This stream skips a UTF-8 byte order mark at the start. The memory stream beneath it goes by
    // length, so `text` needs no closing NUL.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(bytes);
    rapidjson::Reader reader;
    result = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
        in, limit);
    too_deep = limit.too_deep();
    return !result.IsError();
  };
  doc->Populate(read);
  if (!result.IsError()) return absl::OkStatus();
  // Keeps the walk below inside the text.
  size_t offset = std::min(result.Offset(), text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  // A refusal by DepthLimit reaches the reader as a mere request to stop, so its own error text
  // would not name the cause.
  return Bad(absl::StrCat("line ", line, ", column ", column),
             too_deep ? absl::StrCat("arrays and objects nested more than ", kMaxDepth, " deep")
                      : rapidjson::GetParseError_En(result.Code()));
}

std::string Write(const Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace boxsim::json
