/*
 * Replaces files through a temporary neighbour and a rename, and reads or compares files by path.
 * Open resolves the folder once and keeps its descriptor; every later Write works relative to that
 * descriptor, so it reaches the same folder whatever the path has come to mean. System failures
 * become statuses that carry the path and the system's text for the error.
 */
#include "boxsim/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "absl/strings/str_cat.h"

namespace boxsim {

namespace {

// The default argument takes errno at the call itself. Write passes a saved value instead, because
// its cleanup calls may change errno.
absl::Status Errno(absl::string_view what, const std::string& path, int error = errno) {
  return absl::UnavailableError(absl::StrCat("cannot ", what, " ", path, ": ",
                                             std::strerror(error)));
}

}  // namespace

absl::StatusOr<std::unique_ptr<AtomicFile>> AtomicFile::Open(const std::string& path,
                                                             mode_t mode) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  struct stat st;
  // A path ending in a slash has an empty last part; stat catches a folder named without one. A
  // failing stat is no error here, since the file need not exist yet.
  if (name.empty() || name == "." || name == ".." ||
      (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return absl::InvalidArgumentError(absl::StrCat(path, " is a folder, not a file"));
  }
  std::string folder = p.parent_path().string();
  // A bare name such as "box.json" has no parent part and means the current folder.
  if (folder.empty()) folder = ".";
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Errno("write into the folder of", path);
  // AT_EACCESS asks for the effective user and group, the ones a later openat is judged by.
  if (faccessat(dir, ".", W_OK, AT_EACCESS) != 0) {
    // Built before close, which may overwrite errno.
    absl::Status s = Errno("write into the folder of", path);
    close(dir);
    return s;
  }
  return std::unique_ptr<AtomicFile>(new AtomicFile(path, std::move(name), dir, mode));
}

AtomicFile::~AtomicFile() { close(dir_fd_); }

absl::Status AtomicFile::Write(absl::string_view text) const {
  // A name of its own per write, so that writes from two threads never
  // share a temporary file; the last rename wins.
  static std::atomic<unsigned> serial{0};
  // For "box.json" in process 42 the first name is ".box.json.42.0.tmp". It lies in the target's
  // own folder because a rename cannot cross file systems.
  const std::string temp = absl::StrCat(".", name_, ".", getpid(), ".", serial++, ".tmp");
  int fd = openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
  if (fd < 0) return Errno("write a file beside", path_);
  int error = 0;
  // One write may take only part of the text, so each round goes on from `done`. Empty text skips
  // the loop and leaves an empty file.
  for (size_t done = 0; error == 0 && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (error == 0 && fsync(fd) != 0) error = errno;
  // Closing can report a failure too, but an earlier error is the one kept.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && renameat(dir_fd_, temp.c_str(), dir_fd_, name_.c_str()) != 0) error = errno;
  if (error != 0) {
    // The target still has its old content; only the temporary file has to go.
    unlinkat(dir_fd_, temp.c_str(), 0);
    return Errno("write", path_, error);
  }
  fsync(dir_fd_);  // the rename itself lasts once the folder is on disk too
  return absl::OkStatus();
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // For a file that does not exist this yields false through `ec`, and the comparison of resolved
  // paths below decides.
  if (a == b || std::filesystem::equivalent(a, b, ec)) return true;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}


absl::StatusOr<std::string> ReadWholeFile(const std::string& path, absl::string_view what) {
  const std::string named = absl::StrCat(what, what.empty() ? "" : " ", path);
  // Opening at the end makes tellg below give the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return absl::NotFoundError(absl::StrCat("cannot read ", named, ": ", std::strerror(errno)));
  }
  // Read in one piece of the file's size: a string stream would grow by
  // copies and then be copied once more, three times a large file at once.
  std::string text;
  const std::streamoff size = in.tellg();
  if (size > 0) {
    text.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(text.data(), size);
    // A file that shrank since its size was taken yields fewer bytes; the text is cut to what
    // arrived. Such a short read does not set bad().
    text.resize(static_cast<size_t>(in.gcount()));
  }
  if (in.bad() || size < 0) return absl::InternalError(absl::StrCat("cannot read ", named));
  return text;
}

}  // namespace boxsim
