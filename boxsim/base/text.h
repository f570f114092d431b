// Small text helpers for what the fake box shows people.

#ifndef ZOZURID_BOXSIM_BASE_TEXT_H_
#define ZOZURID_BOXSIM_BASE_TEXT_H_

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"

namespace boxsim {

// `s` made safe for a terminal line, without quotes: the backslash gets a
// backslash, line feed, carriage return and tab become \n, \r and \t, other
// C0 control characters and DEL \xNN, C1 control characters (U+0080 to
// U+009F, which some terminals obey as escapes) \u0080 to \u009f, and each
// byte that is not part of valid UTF-8 \xNN.  Everything else, UTF-8
// included, stays as it is.
std::string Printable(absl::string_view s);

// Printable(s) between double quotes, with the quote escaped too.
std::string Quote(absl::string_view s);

// `s` as a JSON string may hold it: `s` itself when it is valid UTF-8, else
// a copy in `buffer` with each byte that is not part of valid UTF-8 as the
// text \xNN (as Printable writes it), so that the JSON stays valid UTF-8.
absl::string_view JsonSafe(absl::string_view s, std::string* buffer);

// The Levenshtein distance of the lower-case forms of `a` and `b`: how far
// a name someone wrote is from a known one ("did you mean").
size_t EditDistance(absl::string_view a, absl::string_view b);

// Writes `s` as a JSON string with `w`, a RapidJSON writer, made safe by
// JsonSafe: what every JSON writer of the emulator writes texts with.
template <typename Writer>
void WriteJsonString(Writer& w, absl::string_view s) {
  std::string buffer;
  const absl::string_view safe = JsonSafe(s, &buffer);
  w.String(safe.data(), static_cast<unsigned>(safe.size()));
}

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BASE_TEXT_H_
