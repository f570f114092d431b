// Quote, with IsBlank and ToValidUtf8, on any bytes.
//
// Properties of Quote: the output starts and ends with '"', is valid
// UTF-8, holds no raw control, format or separator character and no raw
// '"' inside; every escape is the shortest kind for what it stands for;
// unquoting it gives back the input bytes.
// Properties of the others: ToValidUtf8 agrees with an independent repair
// and is idempotent; IsBlank does not change under UTF-8 repair.
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <string>

#include "check.h"
#include "text.h"

namespace {

using zozurid::fuzz::Hex;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // Quote writes lower-case hex digits only
}

std::optional<uint32_t> ReadHex(const std::string& s, size_t& i, int digits) {
  if (i + digits > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (int k = 0; k < digits; ++k) {
    int d = HexValue(s[i + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  i += digits;
  return v;
}

// A character that must not appear raw in quoted text.
bool MustEscape(char32_t c) {
  if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return true;
  if (c < 0x7F) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// Undoes Quote, checking the form of each escape on the way.
std::optional<std::string> Unquote(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  const std::string body = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < body.size();) {
    char32_t cp;
    const int n = zozurid::fuzz::Utf8Next(body, i, cp);
    if (n == 0) return std::nullopt;
    if (cp != '\\') {
      if (MustEscape(cp)) return std::nullopt;
      out.append(body, i, n);
      i += n;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    const char kind = body[i++];
    switch (kind) {
      case '"': case '\\': out += kind; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        // A control byte with no letter escape, DEL, or a byte that is not
        // part of valid UTF-8.
        std::optional<uint32_t> v = ReadHex(body, i, 2);
        if (!v || (*v >= 0x07 && *v <= 0x0D) || (*v >= 0x20 && *v < 0x7F)) {
          return std::nullopt;
        }
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        std::optional<uint32_t> v = ReadHex(body, i, kind == 'u' ? 4 : 8);
        if (!v || *v < 0x80 || (kind == 'U') != (*v >= 0x10000) ||
            *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF) || !MustEscape(*v)) {
          return std::nullopt;
        }
        zozurid::fuzz::AppendUtf8(out, *v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zozurid::notify;
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string quoted = Quote(input);
  FUZZ_CHECK(zozurid::fuzz::IsUtf8(quoted), "invalid UTF-8 in %s",
             Hex(quoted).c_str());
  std::optional<std::string> back = Unquote(quoted);
  FUZZ_CHECK(back.has_value(), "malformed quoted text %s for %s",
             Hex(quoted).c_str(), Hex(input).c_str());
  FUZZ_CHECK(*back == input, "%s unquotes to %s, want %s", Hex(quoted).c_str(),
             Hex(*back).c_str(), Hex(input).c_str());

  const std::string valid = ToValidUtf8(input);
  FUZZ_CHECK(valid == zozurid::fuzz::RepairUtf8(input), "ToValidUtf8(%s) = %s",
             Hex(input).c_str(), Hex(valid).c_str());
  FUZZ_CHECK(ToValidUtf8(valid) == valid, "ToValidUtf8 not idempotent on %s",
             Hex(input).c_str());
  FUZZ_CHECK(IsBlank(input) == IsBlank(valid), "IsBlank changes under repair: %s",
             Hex(input).c_str());
  return 0;
}
