// Small text helpers for what the fake box shows people.

#ifndef ZOZURID_TOOLS_BOXSIM_TEXT_H_
#define ZOZURID_TOOLS_BOXSIM_TEXT_H_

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

}  // namespace boxsim

#endif  // ZOZURID_TOOLS_BOXSIM_TEXT_H_
