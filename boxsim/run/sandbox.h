// A private /vuzuzi for the emulator and the command it runs.

#ifndef ZOZURID_BOXSIM_RUN_SANDBOX_H_
#define ZOZURID_BOXSIM_RUN_SANDBOX_H_

#include <string>

#include "absl/status/status.h"

namespace boxsim {

// Moves this process into a new mount namespace whose /vuzuzi is a fresh,
// empty tmpfs; the host's /vuzuzi is neither read nor written.  As root it
// uses a mount namespace alone; otherwise (or when that is refused) it adds
// an unprivileged user namespace that maps the caller's own uid and gid, so
// that programs started later run with the caller's identity and no
// privileges.  The directory /vuzuzi must exist on the host as a mount
// point; as root it is made, empty, when missing.
//
// Must run while the process has a single thread.  On success `enter` says
// how another shell may join the namespace, given this process's pid: a
// shell command line with "PID" and "COMMAND" in it, which keeps that
// shell's working directory.
absl::Status EnterPrivateVuzuzi(std::string* enter);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_RUN_SANDBOX_H_
