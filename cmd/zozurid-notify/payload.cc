#include "payload.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "rapidjson/error/en.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"
#include "text.h"

namespace zozurid::notify {
namespace {

enum class Kind { kText, kInteger };

struct Member {
  const char* key;
  Kind kind;
  std::string Payload::*text;
  int64_t Payload::*integer;
};

const Member kMembers[] = {
    {"uid", Kind::kText, &Payload::UID, nullptr},
    {"deviceId", Kind::kText, &Payload::DeviceID, nullptr},
    {"title", Kind::kText, &Payload::Title, nullptr},
    {"body", Kind::kText, &Payload::Body, nullptr},
    {"deeplinkUrl", Kind::kText, &Payload::DeeplinkURL, nullptr},
    {"messageRef", Kind::kInteger, nullptr, &Payload::MessageRef},
    {"zirozozadUserRef", Kind::kInteger, nullptr, &Payload::ZirozozadUserRef},
};

// RapidJSON turns every number into a double on the way, even when it
// hands over the raw text, and rejects a number beyond the double range
// although the JSON is valid. So before parsing, every number that could
// reach that path (one with an exponent, or an integer of more than 19
// digits) is overwritten in place by "0" and blanks, and its text is kept
// here by offset for the handler.
using HeldNumbers = absl::flat_hash_map<size_t, std::string>;

size_t ScanDigits(const std::string& s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// Length of the JSON number at `start`, or 0 if none is there; sets
// `risky` when it has an exponent or a long integer part.
size_t ScanNumber(const std::string& s, size_t start, bool& risky) {
  size_t i = start;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return 0;
  size_t int_begin = i;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    i = ScanDigits(s, i);
  } else {
    return 0;
  }
  risky = i - int_begin > 19;
  if (i < s.size() && s[i] == '.') {
    size_t end = ScanDigits(s, i + 1);
    if (end == i + 1) return 0;
    i = end;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t end = ScanDigits(s, j);
    if (end == j) return 0;
    i = end;
    risky = true;
  }
  return i - start;
}

// Only a number in the place of a value (at the start, or after '[', ':'
// or ',' and white space) is held. A number glued to the text before it,
// as in "1-" or "1." followed by twenty digits, makes the document invalid,
// and writing "0" in its place would join the two into a valid number
// ("10", "1.0").
HeldNumbers HoldRiskyNumbers(std::string& json) {
  HeldNumbers held;
  bool in_string = false;
  bool value_place = true;  // no text yet, or '[', ':' or ',' last
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      value_place = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const bool number_place = value_place;
    value_place = c == '[' || c == ':' || c == ',';
    if (c != '-' && (c < '0' || c > '9')) continue;
    if (!number_place) continue;
    bool risky = false;
    const size_t len = ScanNumber(json, i, risky);
    if (len == 0) continue;
    if (risky) {
      held.emplace(i, json.substr(i, len));
      json.replace(i, len, len, ' ');
      json[i] = '0';
    }
    i += len - 1;
  }
  return held;
}

// Event handler of the JSON reader. The reader runs iteratively, so the
// handler only counts depth and never recurses either.
class Handler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
 public:
  Handler(Payload& payload, const HeldNumbers& held,
          const rapidjson::MemoryStream& stream)
      : payload_(payload), held_(held), stream_(stream) {}

  const std::string& error() const { return error_; }

  bool Null() { return Scalar(nullptr); }
  bool Bool(bool) { return Scalar("boolean"); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    if (!Root("number")) return false;
    if (depth_ != 1 || member_ == nullptr) return Done();
    if (member_->kind != Kind::kInteger) return TypeError("number");
    absl::string_view text(str, len);
    if (!held_.empty()) {
      // The stream stands just after the number.
      auto it = held_.find(stream_.Tell() - len);
      if (it != held_.end()) text = it->second;
    }
    if (text.find_first_of(".eE") != absl::string_view::npos) {
      return Fail(absl::StrCat("key \"", member_->key,
                               "\": expected an integer, found ", text));
    }
    int64_t value;
    if (!absl::SimpleAtoi(text, &value)) {
      return Fail(absl::StrCat("key \"", member_->key, "\": ", text,
                               " is out of the signed 64-bit range"));
    }
    payload_.*(member_->integer) = value;
    return Done();
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (!Root("string")) return false;
    if (depth_ != 1 || member_ == nullptr) return Done();
    if (member_->kind != Kind::kText) return TypeError("string");
    payload_.*(member_->text) = ToValidUtf8(absl::string_view(str, len));
    return Done();
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (depth_ == 1) {
      member_ = nullptr;
      for (const Member& m : kMembers) {
        if (EqualFold(absl::string_view(str, len), m.key)) {
          member_ = &m;
          break;
        }
      }
    }
    return true;
  }
  bool StartObject() { return Open("object"); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open("array"); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // The root must be an object or null.
  bool Root(const char* kind) {
    if (depth_ > 0 || kind == nullptr || absl::string_view(kind) == "object") {
      return true;
    }
    return Fail(absl::StrCat("expected an object or null, found ", kind));
  }
  bool Scalar(const char* kind) {
    if (!Root(kind)) return false;
    if (depth_ == 1 && member_ != nullptr && kind != nullptr) {
      return TypeError(kind);
    }
    return Done();
  }
  bool Open(const char* kind) {
    if (!Root(kind)) return false;
    if (depth_ == 1 && member_ != nullptr) return TypeError(kind);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return Done();
  }
  // A value of the current member has been read.
  bool Done() {
    if (depth_ == 1) member_ = nullptr;
    return true;
  }
  bool TypeError(const char* found) {
    return Fail(absl::StrCat(
        "key \"", member_->key, "\": expected ",
        member_->kind == Kind::kText ? "a string" : "an integer", ", found ",
        found));
  }
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  Payload& payload_;
  const HeldNumbers& held_;
  const rapidjson::MemoryStream& stream_;
  int depth_ = 0;
  const Member* member_ = nullptr;
  std::string error_;
};

// RapidJSON's English text for a parse error, in the house style: lower
// case, no final period.
std::string ParseErrorText(rapidjson::ParseErrorCode code, size_t offset) {
  std::string text = rapidjson::GetParseError_En(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty()) text[0] = absl::ascii_tolower(text[0]);
  return absl::StrCat(text, " at offset ", offset);
}

}  // namespace

absl::StatusOr<Payload> DecodePayload(std::string json) {
  Payload payload;
  const HeldNumbers held = HoldRiskyNumbers(json);
  rapidjson::MemoryStream stream(json.data(), json.size());
  Handler handler(payload, held, stream);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (!result) {
    if (!handler.error().empty()) {
      return absl::InvalidArgumentError(handler.error());
    }
    return absl::InvalidArgumentError(
        ParseErrorText(result.Code(), result.Offset()));
  }
  // The reader takes a NUL byte for the end of its input; whatever follows
  // the value must really be the end.
  if (stream.Tell() != json.size()) {
    return absl::InvalidArgumentError(ParseErrorText(
        rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell()));
  }
  return payload;
}

}  // namespace zozurid::notify
