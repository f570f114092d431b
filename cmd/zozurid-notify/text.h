// Text rules of the command: blankness, UTF-8 repair, key folding and the
// double-quoted form of texts in messages.
#ifndef ZOZURID_NOTIFY_TEXT_H_
#define ZOZURID_NOTIFY_TEXT_H_

#include <string>

#include "absl/strings/string_view.h"

namespace zozurid::notify {

// True when `text` is empty or holds only Unicode White_Space characters.
// A byte that is not valid UTF-8 is not white space.
bool IsBlank(absl::string_view text);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(absl::string_view text);

// True when `key` equals `ascii_name` under simple Unicode case folding, so
// "UID", "Uid" and "uid" all equal "uid" (as do the Kelvin sign and "k").
bool EqualFold(absl::string_view key, absl::string_view ascii_name);

// `text` between double quotes, with a backslash before each double quote
// and backslash and with non-printable characters and invalid bytes written
// as backslash escapes (\n, \x00, \u200b, ...); printable characters outside
// ASCII stay as they are.
std::string Quote(absl::string_view text);

// Decodes one UTF-8 character at the start of `text` (not empty). Gives the
// code point and its length, or -1 and length 1 for a byte that does not
// begin a valid sequence.
struct Rune {
  int32_t code;
  int len;
};
Rune DecodeRune(absl::string_view text);

}  // namespace zozurid::notify

#endif  // ZOZURID_NOTIFY_TEXT_H_
