/*
 * Checks, repairs, compares and quotes UTF-8 text one character at a time. IsBlank, ToValidUtf8,
 * EqualFold and Quote share one pattern: while text remains, DecodeRune reads its front and the
 * decoded length is dropped from it. That length is at least 1 even for an invalid byte, so the
 * loops end, and the code -1 lets each caller choose its own treatment of bad input.
 */
#include "text.h"

#include <unicode/uchar.h>

#include "absl/strings/str_format.h"

namespace zozurid::notify {

Rune DecodeRune(absl::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char c = s[0];
  if (c < 0x80) return {c, 1};
  int len;
  int32_t code;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    code = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    code = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  // The length is tested first, so s[1] is not read past the end. Failure consumes one byte, and
  // decoding resumes at the next.
  if (n < static_cast<size_t>(len) || s[1] < lo || s[1] > hi) return {-1, 1};
  // For C3 A9, 0x03 shifted by six bits joined with 0x29 gives U+00E9.
  code = (code << 6) | (s[1] & 0x3F);
  for (int i = 2; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return {-1, 1};
    code = (code << 6) | (s[i] & 0x3F);
  }
  return {code, len};
}

namespace {

bool IsWhiteSpace(int32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Separators, controls and format characters fall outside the mask, so U+00A0 is escaped by
  // Quote.
  const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK |
                        U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & mask) != 0;
}

}  // namespace

bool IsBlank(absl::string_view text) {
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    // An invalid byte arrives as -1, which matches no case and lies below the range, so it ends
    // the scan.
    if (!IsWhiteSpace(r.code)) return false;
    text.remove_prefix(r.len);
  }
  return true;
}

std::string ToValidUtf8(absl::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (r.code < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data(), r.len);
    }
    text.remove_prefix(r.len);
  }
  return out;
}

bool EqualFold(absl::string_view key, absl::string_view ascii_name) {
  for (char want : ascii_name) {
    if (key.empty()) return false;
    Rune r = DecodeRune(key);
    if (r.code < 0) return false;
    // Simple folding maps one code point to one, so each name character pairs with one key
    // character, whatever its byte length.
    int32_t folded = u_foldCase(r.code, U_FOLD_CASE_DEFAULT);
    int32_t expect = want >= 'A' && want <= 'Z' ? want + ('a' - 'A') : want;
    if (folded != expect) return false;
    key.remove_prefix(r.len);
  }
  // Leftover key text means the name was only a prefix.
  return key.empty();
}

std::string Quote(absl::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (r.code < 0) {
      absl::StrAppendFormat(&out, "\\x%02x", static_cast<unsigned char>(text[0]));
    } else if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
    } else if (IsPrint(r.code)) {
      out.append(text.data(), r.len);
    } else {
      switch (r.code) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.code < 0x20 || r.code == 0x7F) {
            absl::StrAppendFormat(&out, "\\x%02x", r.code);
          } else if (r.code < 0x10000) {
            absl::StrAppendFormat(&out, "\\u%04x", r.code);
          } else {
            absl::StrAppendFormat(&out, "\\U%08x", r.code);
          }
      }
    }
    text.remove_prefix(r.len);
  }
  out += '"';
  return out;
}

}  // namespace zozurid::notify
