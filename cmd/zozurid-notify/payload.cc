// The request decoder: a streaming JSON reader of its own, made for this one
// document shape.
//
// Why not a library reader: the command must turn an escaped UTF-16
// surrogate without its partner ("\ud83d" from a producer that cut a string
// inside an emoji) into one U+FFFD and go on, as it turns invalid UTF-8
// into U+FFFD. The well-kept streaming readers in Debian refuse such an
// escape outright (Boost.JSON's basic_parser has no option to accept it) or
// let it through as three bytes of invalid UTF-8 (RapidJSON, which also
// turns every number into a double on the way and so refuses valid numbers
// beyond the double range). The reader below is one state machine that
// takes the input in pieces as they are read, keeps only the members' values
// and drops everything else as it passes. fuzz/payload_fuzz.cc checks it
// against RapidJSON's DOM on every input.
//
// The bulk of a large request is string bytes, so the reader skips runs of
// plain string bytes eight at a time (SkipPlainRun) and goes byte by byte
// only where a byte matters.
#include "payload.h"

#include <unicode/utf8.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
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

// A key longer than this cannot fold to a member's key: the longest has 16
// letters, and a letter that folds to an ASCII one takes at most 3 bytes.
constexpr size_t kMaxKeyBytes = 16 * 3;

constexpr char32_t kReplacement = 0xFFFD;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True for the bytes that end a run of plain bytes in a string: the quote,
// the backslash and the control characters, which may not stand there
// unescaped. Every other byte, bytes beyond ASCII included, is taken as it
// is: a member's text is made valid UTF-8 as a whole when its string ends,
// and other strings are dropped unseen.
bool EndsPlainRun(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first byte in [p, end) for which EndsPlainRun holds, or `end`.
//
// Eight bytes at a time as one 64-bit word (SIMD within a register).
// Written here because no library in Debian offers this piece on its own:
// the JSON readers there scan strings inside their own parsers, the C
// library's memchr looks for a single byte value and strcspn needs a
// NUL-terminated string, where the reader has pieces of any bytes. Plain
// words work on every target and bring the scan well below the cost of
// reading the input; SSE2 would be a little faster still, but only with a
// second path for other targets.
//
// For a word x and n <= 0x80, (x - n * kOnes) & ~x has the high bit set
// in the least significant byte of x that is below n and in no less
// significant byte; borrows make the flags of more significant bytes
// unreliable. With n = 1 that finds a zero byte, and x ^ (b * kOnes) has
// a zero byte where x has the byte b; as b is below 0x80, the high bits of
// ~(x ^ (b * kOnes)) are those of ~x, so the three tests share one & ~x.
// The lowest flag of the three together marks the first byte that ends
// the run when the least significant byte comes first in memory
// (little-endian); elsewhere the flagged word is read byte by byte.
const char* SkipPlainRun(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t backslash = x ^ (kOnes * '\\');
    const uint64_t flags =
        ((x - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~x &
        kHighBits;
    if (flags != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(flags) / 8;
      }
      break;
    }
    p += 8;
  }
  while (p < end && !EndsPlainRun(static_cast<unsigned char>(*p))) ++p;
  return p;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

class PayloadDecoder::Reader {
 public:
  void Feed(absl::string_view piece);
  absl::StatusOr<Payload> Finish();

 private:
  enum class State : uint8_t {
    kValue,       // a value must come: the root, after ':', after ',' in an array
    kValueOrEnd,  // after '[': a value or ']'
    kKeyOrEnd,    // after '{': a key or '}'
    kKey,         // after ',' in an object
    kColon,       // after a key
    kCommaOrEnd,  // after a value inside a container
    kDone,        // after the root value: only white space may follow
    kString,      // inside a string
    kEscape,      // after a backslash in a string
    kHex,         // in the four hex digits of \u
    kNumber,
    kLiteral,     // in true, false or null
  };
  // Where a number stands, after the part named.
  enum class NumberPart : uint8_t {
    kMinus, kZero, kInteger, kPoint, kFraction, kExponentMark,
    kExponentSign, kExponent,
  };
  // Where the characters of the string being read go.
  enum class Sink : uint8_t { kNone, kKey, kText };

  static constexpr char kObject = '{';
  static constexpr char kArray = '[';

  const char* ScanString(const char* p, const char* end);
  void Step(char c);
  bool Number(char c);
  void StartValue(char c);
  void Escape(char c);
  void Hex(char c);
  void EndString();
  void EndNumber();
  void Close();
  void AfterValue();
  void Append(const char* data, size_t n);
  void AppendCode(char32_t code);
  bool AtMember() const { return containers_.size() == 1 && member_ != nullptr; }
  void TypeError(const char* found);
  void Fail(absl::string_view message, uint64_t offset);
  void Fail(absl::string_view message) { Fail(message, pos_); }

  Payload payload_;
  absl::Status status_;
  State state_ = State::kValue;
  bool started_ = false;             // a byte other than white space was read
  uint64_t base_ = 0;                // offset of the current piece
  uint64_t pos_ = 0;                 // offset of the current byte
  std::vector<char> containers_;     // kObject or kArray, outermost first
  const Member* member_ = nullptr;   // the member whose value comes next

  // The string being read.
  Sink sink_ = Sink::kNone;
  bool is_key_ = false;
  std::string key_;
  bool key_too_long_ = false;
  std::string text_;
  char16_t high_surrogate_ = 0;      // an escaped one still without partner
  char16_t hex_ = 0;
  int hex_digits_ = 0;

  // The number being read; its text only when a member takes it.
  NumberPart number_part_ = NumberPart::kMinus;
  bool keep_number_ = false;
  std::string number_;
  uint64_t number_start_ = 0;

  const char* literal_ = nullptr;    // the rest of true, false or null
};

void PayloadDecoder::Reader::Feed(absl::string_view piece) {
  const char* const begin = piece.data();
  const char* const end = begin + piece.size();
  const char* p = begin;
  while (p < end && status_.ok()) {
    pos_ = base_ + static_cast<uint64_t>(p - begin);
    if (state_ == State::kString) {
      p = ScanString(p, end);
      if (p != nullptr) continue;
      break;
    }
    if (state_ == State::kNumber) {
      if (!Number(*p)) continue;  // the number ended before this byte
    } else {
      Step(*p);
    }
    ++p;
  }
  base_ += piece.size();
}

absl::StatusOr<Payload> PayloadDecoder::Reader::Finish() {
  pos_ = base_;
  if (status_.ok() && state_ == State::kNumber) {
    Number(' ');  // the end of input ends a number
  }
  if (!status_.ok()) return status_;
  if (state_ == State::kDone) return std::move(payload_);
  if (!started_) return absl::InvalidArgumentError("the document is empty");
  Fail("unexpected end of input");
  return status_;
}

// Reads string bytes from `p` until the string ends, an escape starts or
// the piece ends; the next position, or null after a fault.
const char* PayloadDecoder::Reader::ScanString(const char* p, const char* end) {
  if (high_surrogate_ != 0 && *p != '\\') {
    AppendCode(kReplacement);
    high_surrogate_ = 0;
  }
  const char* run = p;
  p = SkipPlainRun(p, end);
  if (sink_ != Sink::kNone) Append(run, static_cast<size_t>(p - run));
  if (p == end) return p;
  if (*p == '"') {
    EndString();
  } else if (*p == '\\') {
    state_ = State::kEscape;
  } else {
    Fail("unescaped control character in string",
         pos_ + static_cast<uint64_t>(p - run));
    return nullptr;
  }
  return p + 1;
}

// One byte outside strings and numbers.
void PayloadDecoder::Reader::Step(char c) {
  switch (state_) {
    case State::kValue:
    case State::kValueOrEnd:
      if (IsSpace(c)) return;
      started_ = true;
      if (c == ']' && state_ == State::kValueOrEnd) return Close();
      return StartValue(c);
    case State::kKeyOrEnd:
    case State::kKey:
      if (IsSpace(c)) return;
      if (c == '}' && state_ == State::kKeyOrEnd) return Close();
      if (c != '"') return Fail("expected a key in double quotes");
      state_ = State::kString;
      is_key_ = true;
      sink_ = containers_.size() == 1 ? Sink::kKey : Sink::kNone;
      key_.clear();
      key_too_long_ = false;
      return;
    case State::kColon:
      if (IsSpace(c)) return;
      if (c != ':') return Fail("expected ':' after the key");
      state_ = State::kValue;
      return;
    case State::kCommaOrEnd:
      if (IsSpace(c)) return;
      if (c == ',') {
        state_ = containers_.back() == kObject ? State::kKey : State::kValue;
        return;
      }
      if (containers_.back() == kObject) {
        if (c == '}') return Close();
        return Fail("expected ',' or '}' after the member");
      }
      if (c == ']') return Close();
      return Fail("expected ',' or ']' after the element");
    case State::kDone:
      if (IsSpace(c)) return;
      return Fail("unexpected text after the value");
    case State::kEscape:
      return Escape(c);
    case State::kHex:
      return Hex(c);
    case State::kLiteral:
      if (c != *literal_) return Fail("invalid literal");
      if (*++literal_ == '\0') AfterValue();  // null changes nothing
      return;
    case State::kString:
    case State::kNumber:
      return;  // read by ScanString and Number
  }
}

void PayloadDecoder::Reader::StartValue(char c) {
  const char* kind;
  switch (c) {
    case '{': kind = "object"; break;
    case '[': kind = "array"; break;
    case '"': kind = "string"; break;
    case 't': case 'f': kind = "boolean"; break;
    case 'n': kind = nullptr; break;
    default:
      if (c != '-' && !IsDigit(c)) return Fail("invalid value");
      kind = "number";
  }
  if (containers_.empty() && kind != nullptr && c != '{') {
    return Fail(absl::StrCat("expected an object or null, found ", kind));
  }
  if (AtMember() && kind != nullptr &&
      kind != (member_->kind == Kind::kText ? absl::string_view("string")
                                            : absl::string_view("number"))) {
    return TypeError(kind);
  }
  switch (c) {
    case '{':
      containers_.push_back(kObject);
      state_ = State::kKeyOrEnd;
      return;
    case '[':
      containers_.push_back(kArray);
      state_ = State::kValueOrEnd;
      return;
    case '"':
      state_ = State::kString;
      is_key_ = false;
      sink_ = AtMember() ? Sink::kText : Sink::kNone;
      text_.clear();
      return;
    case 't': literal_ = "rue"; break;
    case 'f': literal_ = "alse"; break;
    case 'n': literal_ = "ull"; break;
    default:
      state_ = State::kNumber;
      number_part_ = NumberPart::kMinus;
      keep_number_ = AtMember();
      number_.clear();
      number_start_ = pos_;
      if (c != '-') Number(c);
      else if (keep_number_) number_ += c;
      return;
  }
  state_ = State::kLiteral;
}

// One byte in a number; false when the byte does not belong to it and the
// number has ended before it.
bool PayloadDecoder::Reader::Number(char c) {
  using P = NumberPart;
  const bool digit = IsDigit(c);
  const bool exponent = c == 'e' || c == 'E';
  P next;
  switch (number_part_) {
    case P::kMinus:
      if (!digit) return Fail("expected a digit in number"), true;
      next = c == '0' ? P::kZero : P::kInteger;
      break;
    case P::kZero:
    case P::kInteger:
      if (digit && number_part_ == P::kInteger) next = P::kInteger;
      else if (c == '.') next = P::kPoint;
      else if (exponent) next = P::kExponentMark;
      else return EndNumber(), false;
      break;
    case P::kPoint:
      if (!digit) return Fail("expected a digit in number"), true;
      next = P::kFraction;
      break;
    case P::kFraction:
      if (digit) next = P::kFraction;
      else if (exponent) next = P::kExponentMark;
      else return EndNumber(), false;
      break;
    case P::kExponentMark:
      if (c == '+' || c == '-') next = P::kExponentSign;
      else if (digit) next = P::kExponent;
      else return Fail("expected a digit in number"), true;
      break;
    case P::kExponentSign:
      if (!digit) return Fail("expected a digit in number"), true;
      next = P::kExponent;
      break;
    case P::kExponent:
      if (!digit) return EndNumber(), false;
      next = P::kExponent;
      break;
  }
  number_part_ = next;
  if (keep_number_) number_ += c;
  return true;
}

void PayloadDecoder::Reader::EndNumber() {
  if (keep_number_) {
    if (number_.find_first_of(".eE") != std::string::npos) {
      return Fail(absl::StrCat("key \"", member_->key,
                               "\": expected an integer, found ", number_),
                  number_start_);
    }
    int64_t value;
    if (!absl::SimpleAtoi(number_, &value)) {
      return Fail(absl::StrCat("key \"", member_->key, "\": ", number_,
                               " is out of the signed 64-bit range"),
                  number_start_);
    }
    payload_.*(member_->integer) = value;
  }
  AfterValue();
}

// The character after a backslash.
void PayloadDecoder::Reader::Escape(char c) {
  if (high_surrogate_ != 0 && c != 'u') {
    AppendCode(kReplacement);
    high_surrogate_ = 0;
  }
  char out;
  switch (c) {
    case '"': case '\\': case '/': out = c; break;
    case 'b': out = '\b'; break;
    case 'f': out = '\f'; break;
    case 'n': out = '\n'; break;
    case 'r': out = '\r'; break;
    case 't': out = '\t'; break;
    case 'u':
      state_ = State::kHex;
      hex_ = 0;
      hex_digits_ = 0;
      return;
    default:
      return Fail("invalid escape in string");
  }
  if (sink_ != Sink::kNone) Append(&out, 1);
  state_ = State::kString;
}

// A digit of \uXXXX. An escaped surrogate pair gives its one character; a
// surrogate without its partner gives U+FFFD, and an escape after it is
// read on its own.
void PayloadDecoder::Reader::Hex(char c) {
  const int v = HexValue(c);
  if (v < 0) return Fail("expected four hex digits after \\u");
  hex_ = static_cast<char16_t>(hex_ << 4 | v);
  if (++hex_digits_ < 4) return;
  state_ = State::kString;
  const char16_t unit = hex_;
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_surrogate_ != 0) {
    const char16_t first = high_surrogate_;
    high_surrogate_ = 0;
    if (low) {
      return AppendCode(0x10000 + ((char32_t{first} - 0xD800) << 10) +
                        (unit - 0xDC00));
    }
    AppendCode(kReplacement);
  }
  if (high) {
    high_surrogate_ = unit;
  } else {
    AppendCode(low ? kReplacement : unit);
  }
}

void PayloadDecoder::Reader::EndString() {
  if (is_key_) {
    state_ = State::kColon;
    if (sink_ == Sink::kKey) {
      member_ = nullptr;
      if (!key_too_long_) {
        for (const Member& m : kMembers) {
          if (EqualFold(key_, m.key)) {
            member_ = &m;
            break;
          }
        }
      }
    }
    return;
  }
  if (sink_ == Sink::kText) payload_.*(member_->text) = ToValidUtf8(text_);
  AfterValue();
}

void PayloadDecoder::Reader::Close() {
  containers_.pop_back();
  AfterValue();
}

void PayloadDecoder::Reader::AfterValue() {
  if (containers_.size() == 1) member_ = nullptr;
  state_ = containers_.empty() ? State::kDone : State::kCommaOrEnd;
}

void PayloadDecoder::Reader::Append(const char* data, size_t n) {
  if (sink_ == Sink::kText) {
    text_.append(data, n);
  } else if (sink_ == Sink::kKey) {
    if (key_.size() + n > kMaxKeyBytes) {
      key_too_long_ = true;
    } else {
      key_.append(data, n);
    }
  }
}

void PayloadDecoder::Reader::AppendCode(char32_t code) {
  if (sink_ == Sink::kNone) return;
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, code);
  Append(buf, static_cast<size_t>(len));
}

void PayloadDecoder::Reader::TypeError(const char* found) {
  Fail(absl::StrCat("key \"", member_->key, "\": expected ",
                    member_->kind == Kind::kText ? "a string" : "an integer",
                    ", found ", found));
}

void PayloadDecoder::Reader::Fail(absl::string_view message, uint64_t offset) {
  status_ = absl::InvalidArgumentError(
      absl::StrCat(message, " at offset ", offset));
}

PayloadDecoder::PayloadDecoder() : reader_(std::make_unique<Reader>()) {}
PayloadDecoder::~PayloadDecoder() = default;

void PayloadDecoder::Feed(absl::string_view piece) { reader_->Feed(piece); }

absl::StatusOr<Payload> PayloadDecoder::Finish() { return reader_->Finish(); }

absl::StatusOr<Payload> DecodePayload(absl::string_view json) {
  PayloadDecoder decoder;
  decoder.Feed(json);
  return decoder.Finish();
}

}  // namespace zozurid::notify
