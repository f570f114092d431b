// Files the emulator writes for its user to load again (an exported or
// captured registry): never seen half written.

#ifndef ZOZURID_TOOLS_BOXSIM_FILES_H_
#define ZOZURID_TOOLS_BOXSIM_FILES_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace boxsim {

// Writes `text` to `path` so that the file is at every moment either what
// it was or all of `text`: into a new file in the same folder, flushed to
// disk, then renamed over `path`.  The new file is readable by everyone
// (0644).  Errors name the path and the cause.
absl::Status WriteFileAtomically(const std::string& path, absl::string_view text);

// Whether a file can be written at `path` later: its folder exists and is
// writable, and `path` is not a folder.  For options that write at exit,
// so that a mistyped path fails at start, not after the run.
absl::Status CheckWritable(const std::string& path);

}  // namespace boxsim

#endif  // ZOZURID_TOOLS_BOXSIM_FILES_H_
