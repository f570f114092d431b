/*
 * Turns a string into a double-quoted, backslash-escaped form in one pass over its bytes.
 */
#include "boxsim/text.h"

#include "absl/strings/str_format.h"

namespace boxsim {

std::string Quote(absl::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Two digits, zero-padded: byte 1 gives \x01.
          out += absl::StrFormat("\\x%02x", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace boxsim
