// Small text helpers for what the fake box shows people.

#ifndef ZOZURID_TOOLS_BOXSIM_TEXT_H_
#define ZOZURID_TOOLS_BOXSIM_TEXT_H_

#include <string>

#include "absl/strings/string_view.h"

namespace boxsim {

// `s` between double quotes, on one line: the quote and the backslash get a
// backslash, line feed, carriage return and tab become \n, \r and \t, other
// control characters \xNN; everything else, UTF-8 included, stays as it is.
std::string Quote(absl::string_view s);

}  // namespace boxsim

#endif  // ZOZURID_TOOLS_BOXSIM_TEXT_H_
