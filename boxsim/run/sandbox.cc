/*
 * Builds the private /vuzuzi in a fixed order: enter a new mount namespace, cut mount propagation,
 * make sure the mount point is there, mount a tmpfs on it and check the result. Each step relies
 * on the one before, and the first failure ends the sequence with a status naming the step.
 * Namespaces already entered are not left again on failure.
 */
#include "boxsim/run/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "absl/strings/str_cat.h"

namespace boxsim {

namespace {

constexpr char kVuzuzi[] = "/vuzuzi";

// The default reads errno at the call, so a caller that makes another system call first must save
// the value and pass it.
absl::Status Errno(const std::string& what, int err = errno) {
  return absl::FailedPreconditionError(absl::StrCat(what, ": ", std::strerror(err)));
}

absl::Status WriteProc(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + path);
  ssize_t n = write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) return Errno("write " + path, err);
  return absl::OkStatus();
}

// A user namespace in which the caller keeps its own uid and gid, with a
// mount namespace owned by it.
absl::Status EnterUserNamespace() {
  // Both ids are read before unshare: in the new user namespace they show as the overflow id until
  // the maps are written.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return Errno(
        "cannot create a user and mount namespace (unshare)"
        " [run as root, or allow unprivileged user namespaces"
        " (sysctl kernel.unprivileged_userns_clone=1, user.max_user_namespaces > 0),"
        " or serve the host's /vuzuzi with --host-vuzuzi]");
  }
  // Without privileges, the kernel refuses the gid_map write below until setgroups is denied.
  if (absl::Status s = WriteProc("/proc/self/setgroups", "deny"); !s.ok()) return s;
  // Inside id, outside id, length: uid 1000 writes "1000 1000 1", mapping that single id to
  // itself.
  if (absl::Status s = WriteProc("/proc/self/uid_map", absl::StrCat(uid, " ", uid, " 1\n"));
      !s.ok()) {
    return s;
  }
  return WriteProc("/proc/self/gid_map", absl::StrCat(gid, " ", gid, " 1\n"));
}

}  // namespace

absl::Status EnterPrivateVuzuzi(std::string* enter) {
  bool user_ns = geteuid() != 0;
  if (!user_ns && unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return Errno("cannot create a mount namespace (unshare)");
    user_ns = true;  // root without the capability, as in some containers
  }
  if (user_ns) {
    if (absl::Status s = EnterUserNamespace(); !s.ok()) return s;
  }
  // Nothing mounted from here on may reach the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("cannot make the mounts of the new namespace private");
  }
  struct stat st;
  // lstat does not follow links, so a symlink at /vuzuzi is refused below as not a directory.
  if (lstat(kVuzuzi, &st) != 0) {
    if (errno != ENOENT) return Errno("cannot look at /vuzuzi");
    // EEXIST is accepted because another process may have made it since the lstat.
    if (mkdir(kVuzuzi, 0755) != 0 && errno != EEXIST) {
      return Errno(
          "/vuzuzi is missing and cannot be made as a mount point"
          " [as root, make the empty directory once: mkdir /vuzuzi]");
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return absl::FailedPreconditionError("/vuzuzi exists and is not a directory");
  }
  if (mount("tmpfs", kVuzuzi, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0) {
    return Errno("cannot mount a tmpfs on /vuzuzi in the new namespace");
  }
  struct statfs fs;
  if (statfs(kVuzuzi, &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    return absl::FailedPreconditionError("/vuzuzi is not the new tmpfs after mounting it");
  }
  // --wdns keeps the caller's working directory: nsenter would otherwise
  // start COMMAND in the target's root, where a relative path fails.
  *enter = user_ns ? "nsenter --preserve-credentials -U -m -t PID --wdns=\"$PWD\" -- COMMAND"
                   : "nsenter -m -t PID --wdns=\"$PWD\" -- COMMAND";
  return absl::OkStatus();
}

}  // namespace boxsim
