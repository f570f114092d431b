/*
 * Replaces a file in one step and tests ahead of time whether a path can take one. The text goes
 * into a temporary file beside the target, which takes the target's name only after every write,
 * the sync and the close have succeeded. The first error ends the work, and the temporary file is
 * deleted.
 */
#include "boxsim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "absl/strings/str_cat.h"

namespace boxsim {

namespace {

std::string Folder(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare name such as "out.json" has no parent, so it gives "."; "/tmp/out.json" gives "/tmp".
  return folder.empty() ? "." : folder;
}

absl::Status Errno(absl::string_view what, const std::string& path) {
  return absl::UnavailableError(absl::StrCat("cannot ", what, " ", path, ": ",
                                             std::strerror(errno)));
}

}  // namespace

absl::Status WriteFileAtomically(const std::string& path, absl::string_view text) {
  const std::string base = std::filesystem::path(path).filename().string();
  // The same folder keeps both names on one file system, without which rename would fail.
  std::string temp = absl::StrCat(Folder(path), "/.", base, ".XXXXXX");
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Errno("write a file beside", path);
  // mkostemp creates the file for its owner alone (0600).
  int error = fchmod(fd, 0644) == 0 ? 0 : errno;
  for (size_t done = 0; error == 0 && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    // unlink may have changed errno, and Errno reads it for the message.
    errno = error;
    return Errno("write", path);
  }
  // The rename itself lasts once the folder is on disk too.
  if (int dir = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return absl::OkStatus();
}

absl::Status CheckWritable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return absl::InvalidArgumentError(absl::StrCat(path, " is a folder, not a file"));
  }
  if (access(Folder(path).c_str(), W_OK) != 0) return Errno("write into the folder of", path);
  return absl::OkStatus();
}

}  // namespace boxsim
