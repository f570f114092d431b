// DecodePayload and PayloadDecoder on any bytes.
//
// Properties:
// - it either decodes or fails with a non-empty message;
// - a reference decoder (RapidJSON's DOM plus the documented member rules:
//   simple case folding of keys, later key wins, null changes nothing,
//   strict types, integers within int64) agrees on success and on values.
//   RapidJSON refuses an escaped high surrogate without its partner and
//   passes a lone low one through as invalid UTF-8, so it reads the input
//   with each such escape written as \ufffd (the same length), which is
//   what the decoder must make of it;
// - the input cut into pieces at any places decodes exactly as in one
//   piece, errors included;
// - white space in front of the document changes nothing but offsets;
// - decoded texts are valid UTF-8;
// - a decoded payload, written back as a JSON object and decoded again,
//   gives the same texts and integers.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "check.h"
#include "payload.h"
#include "rapidjson/document.h"
#include "rapidjson/memorystream.h"
#include "text.h"

namespace zozurid::notify {
namespace {

using fuzz::Hex;

std::string JsonString(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Encode(const Payload& p) {
  return "{\"uid\":" + JsonString(p.UID) +
         ",\"deviceId\":" + JsonString(p.DeviceID) +
         ",\"title\":" + JsonString(p.Title) +
         ",\"body\":" + JsonString(p.Body) +
         ",\"deeplinkUrl\":" + JsonString(p.DeeplinkURL) +
         ",\"messageRef\":" + std::to_string(p.MessageRef) +
         ",\"zirozozadUserRef\":" + std::to_string(p.ZirozozadUserRef) + "}";
}

void CheckSame(const Payload& a, const Payload& b, const char* what,
               const std::string& input) {
  FUZZ_CHECK(a.UID == b.UID && a.DeviceID == b.DeviceID &&
                 a.Title == b.Title && a.Body == b.Body &&
                 a.DeeplinkURL == b.DeeplinkURL &&
                 a.MessageRef == b.MessageRef &&
                 a.ZirozozadUserRef == b.ZirozozadUserRef,
             "%s differs for input %s", what, Hex(input).c_str());
}

enum class Outcome { kOk, kError, kUnknown };

// The reference decoder. kUnknown when RapidJSON's DOM cannot say (a
// number beyond the double range, which the decoder accepts under an
// ignored key).
Outcome Reference(const std::string& input, Payload& out) {
  rapidjson::Document doc;
  rapidjson::MemoryStream stream(input.data(), input.size());
  doc.ParseStream<rapidjson::kParseIterativeFlag>(stream);
  if (doc.HasParseError()) {
    return doc.GetParseError() == rapidjson::kParseErrorNumberTooBig
               ? Outcome::kUnknown
               : Outcome::kError;
  }
  if (stream.Tell() != input.size()) return Outcome::kError;  // NUL byte
  if (doc.IsNull()) return Outcome::kOk;
  if (!doc.IsObject()) return Outcome::kError;
  struct Text {
    const char* key;
    std::string Payload::*field;
  };
  struct Integer {
    const char* key;
    int64_t Payload::*field;
  };
  const Text texts[] = {{"uid", &Payload::UID},
                        {"deviceid", &Payload::DeviceID},
                        {"title", &Payload::Title},
                        {"body", &Payload::Body},
                        {"deeplinkurl", &Payload::DeeplinkURL}};
  const Integer integers[] = {{"messageref", &Payload::MessageRef},
                              {"zirozozaduserref", &Payload::ZirozozadUserRef}};
  // (Indexing, since C++20 finds RapidJSON's iterator comparison ambiguous.)
  for (rapidjson::SizeType n = 0; n < doc.MemberCount(); ++n) {
    const auto& m = doc.MemberBegin()[n];
    const absl::string_view key(m.name.GetString(), m.name.GetStringLength());
    const rapidjson::Value& v = m.value;
    for (const Text& t : texts) {
      if (!EqualFold(key, t.key)) continue;
      if (v.IsNull()) break;
      if (!v.IsString()) return Outcome::kError;
      out.*t.field = fuzz::RepairUtf8(
          std::string_view(v.GetString(), v.GetStringLength()));
    }
    for (const Integer& i : integers) {
      if (!EqualFold(key, i.key)) continue;
      if (v.IsNull()) break;
      if (!v.IsInt64()) return Outcome::kError;
      out.*i.field = v.GetInt64();
    }
  }
  return Outcome::kOk;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a \uXXXX escape at `i`, or -1.
int EscapedUnit(const std::string& s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int v = HexValue(s[k]);
    if (v < 0) return -1;
    unit = unit << 4 | v;
  }
  return unit;
}

// `s` with every escaped surrogate that has no partner written as \ufffd.
// A backslash outside a string makes the document invalid before any
// later byte counts, so escapes are found without tracking strings.
std::string ReplaceLoneSurrogates(std::string s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    const int unit = EscapedUnit(s, i);
    if (unit < 0) {
      ++i;  // the escaped character
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const int next = EscapedUnit(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (high || low) s.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return s;
}

// Feeds `input` in pieces cut at the given places (ascending).
absl::StatusOr<Payload> DecodeInPieces(absl::string_view input,
                                       std::initializer_list<size_t> cuts) {
  PayloadDecoder decoder;
  size_t from = 0;
  for (size_t cut : cuts) {
    cut = std::max(from, std::min(cut, input.size()));
    decoder.Feed(input.substr(from, cut - from));
    from = cut;
  }
  decoder.Feed(input.substr(from));
  return decoder.Finish();
}

void CheckSameResult(const absl::StatusOr<Payload>& a,
                     const absl::StatusOr<Payload>& b, const char* what,
                     const std::string& input) {
  FUZZ_CHECK(a.ok() == b.ok() && a.status() == b.status(),
             "%s: \"%s\" against \"%s\" for %s", what,
             std::string(a.status().message()).c_str(),
             std::string(b.status().message()).c_str(), Hex(input).c_str());
  if (a.ok()) CheckSame(*a, *b, what, input);
}

}  // namespace
}  // namespace zozurid::notify

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zozurid::notify;
  const std::string input(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<Payload> got = DecodePayload(input);
  FUZZ_CHECK(got.ok() || !got.status().message().empty(),
             "empty error message for %s", Hex(input).c_str());

  // Cut once by the first byte's value, and into single bytes near the
  // start, where escapes, keys and numbers of short inputs lie.
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  CheckSameResult(DecodeInPieces(input, {cut}), got, "two pieces", input);
  CheckSameResult(DecodeInPieces(input, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                         12, 13, 14, 15, 16, 17, 18, 19, 20}),
                  got, "single bytes", input);

  const std::string replaced = ReplaceLoneSurrogates(input);
  if (replaced != input) {
    CheckSameResult(DecodePayload(replaced), got, "with \\ufffd", input);
  }

  Payload want;
  Outcome ref = Reference(replaced, want);
  if (ref != Outcome::kUnknown) {
    FUZZ_CHECK(got.ok() == (ref == Outcome::kOk),
               "decoder says %s, reference says %s, for %s",
               got.ok() ? "ok" : std::string(got.status().message()).c_str(),
               ref == Outcome::kOk ? "ok" : "error", Hex(input).c_str());
    if (got.ok()) CheckSame(*got, want, "reference payload", input);
  }

  absl::StatusOr<Payload> spaced = DecodePayload(" \t" + input);
  FUZZ_CHECK(spaced.ok() == got.ok(), "leading white space changes %s",
             Hex(input).c_str());
  if (!got.ok()) return 0;
  CheckSame(*spaced, *got, "payload after leading white space", input);

  for (const std::string* text :
       {&got->UID, &got->DeviceID, &got->Title, &got->Body, &got->DeeplinkURL}) {
    FUZZ_CHECK(zozurid::fuzz::IsUtf8(*text), "invalid UTF-8 %s decoded from %s",
               Hex(*text).c_str(), Hex(input).c_str());
  }

  const std::string encoded = Encode(*got);
  absl::StatusOr<Payload> again = DecodePayload(encoded);
  FUZZ_CHECK(again.ok(), "re-encoded payload %s fails: %s", Hex(encoded).c_str(),
             std::string(again.status().message()).c_str());
  CheckSame(*again, *got, "re-decoded payload", input);
  return 0;
}
