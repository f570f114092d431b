/*
 * Escapes text for terminals and JSON, and measures how far two names differ. Printable and Quote
 * share AppendPrintable, which walks the text one UTF-8 sequence at a time; JsonSafe walks it the
 * same way but changes invalid bytes only. Utf8Length decides for both what is valid, and its 0
 * makes the caller escape one byte and try again at the next.
 */
#include "boxsim/base/text.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"

namespace boxsim {

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0
// when it does not start with one.
size_t Utf8Length(absl::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

void AppendPrintable(absl::string_view s, bool quote, std::string* out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Length(s.substr(i));
    if (n == 0) {
      absl::StrAppendFormat(out, "\\x%02x", c);
      ++i;
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      absl::StrAppendFormat(out, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
    } else if (n > 1) {
      out->append(s.data() + i, n);
    } else if (c == '"' && quote) {
      *out += "\\\"";
    } else if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\n') {
      *out += "\\n";
    } else if (c == '\r') {
      *out += "\\r";
    } else if (c == '\t') {
      *out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      absl::StrAppendFormat(out, "\\x%02x", c);
    } else {
      *out += static_cast<char>(c);
    }
    i += n;
  }
}

}  // namespace

std::string Printable(absl::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendPrintable(s, false, &out);
  return out;
}

std::string Quote(absl::string_view s) {
  std::string out = "\"";
  AppendPrintable(s, true, &out);
  return out + "\"";
}

// The result points into `s` or `buffer`, so it lasts only as long as the one it uses.
absl::string_view JsonSafe(absl::string_view s, std::string* buffer) {
  size_t i = 0;
  for (size_t n; i < s.size() && (n = Utf8Length(s.substr(i))) != 0;) i += n;
  if (i == s.size()) return s;
  buffer->assign(s.data(), i);
  while (i < s.size()) {
    if (size_t n = Utf8Length(s.substr(i)); n != 0) {
      buffer->append(s.data() + i, n);
      i += n;
    } else {
      absl::StrAppendFormat(buffer, "\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return *buffer;
}

// Keeps one row of the table: row[j] is the distance from the part of `a` read so far to the first
// j bytes of `b`. For "cat" and "cut" the row goes from 0 1 2 3 through 1 0 1 2 and 2 1 1 2 to 3 2
// 2 1, so the result is 1.
size_t EditDistance(absl::string_view a, absl::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved as the next column's diagonal, before row[j] is overwritten.
      size_t up = row[j];
      bool same = absl::ascii_tolower(a[i - 1]) == absl::ascii_tolower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace boxsim
