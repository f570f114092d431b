// Files the emulator writes for its user to load again (a captured or an
// exported registry): never seen half written, and written where they were
// named even after the emulator has put a private /vuzuzi over the host's.
//
//   auto out = AtomicFile::Open("box.json", 0666);  // at start: fails early
//   ...
//   absl::Status s = (*out)->Write(text);           // as often as needed

#ifndef ZOZURID_BOXSIM_BASE_FILES_H_
#define ZOZURID_BOXSIM_BASE_FILES_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace boxsim {

class AtomicFile {
 public:
  // Opens the folder of `path` now and checks that a file can be written
  // into it; `mode` is that of the files it writes, less the umask.  An
  // error names the path and the cause (a missing folder, one that cannot
  // be written, a path that is a folder).
  static absl::StatusOr<std::unique_ptr<AtomicFile>> Open(const std::string& path, mode_t mode);

  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Replaces the file with `text`: written to a new file in the same
  // folder, flushed to disk, then renamed over it, so that the file is at
  // every moment either what it was or all of `text`.  Thread-safe.
  absl::Status Write(absl::string_view text) const;

  const std::string& path() const { return path_; }

 private:
  AtomicFile(std::string path, std::string name, int dir_fd, mode_t mode)
      : path_(std::move(path)), name_(std::move(name)), dir_fd_(dir_fd), mode_(mode) {}

  std::string path_;  // as given, for messages
  std::string name_;  // its last part
  int dir_fd_;
  mode_t mode_;
};

// The whole content of the file at `path`: NotFound when it cannot be
// opened (whatever the cause), Internal when a read fails; the message is
// "cannot read WHAT PATH: cause" (`what` names the file's kind, or is empty).
absl::StatusOr<std::string> ReadWholeFile(const std::string& path, absl::string_view what = "");

// Whether the paths `a` and `b` name one file: the same text, one file
// that exists, or the same place once made absolute with its links
// followed, for a file that does not exist yet.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BASE_FILES_H_
