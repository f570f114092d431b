// The emulator that TestBox opens boxes in: the one the environment names,
// or one started for the test program.
#ifndef ZOZURID_BOXSIM_TESTING_EMULATOR_H_
#define ZOZURID_BOXSIM_TESTING_EMULATOR_H_

#include <string>

#include "absl/status/statusor.h"

namespace zozurid::boxsim::internal {

// The console of the emulator, http://HOST:PORT: ZOZURID_BOXSIM_CONSOLE's
// when it is set and not empty (without a path: a box's own console names
// its emulator's too); otherwise that of an emulator started on
// the first call for the rest of the program (testing.h says which program
// and how), whose private /vuzuzi this process then joins.  Later calls
// answer the same, a failure included.
absl::StatusOr<std::string> EmulatorConsole();

}  // namespace zozurid::boxsim::internal

#endif  // ZOZURID_BOXSIM_TESTING_EMULATOR_H_
