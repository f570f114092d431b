/*
 * Watches a file's folder with inotify and calls back once the file's changes have settled. Start
 * opens the inotify descriptor and an eventfd and hands them to a FileWatch, whose thread polls
 * both in Run. Events naming the file only mark a change as pending; the callback follows when a
 * poll of 100 ms passes quietly. The destructor writes to the eventfd, joins the thread and only
 * then closes both descriptors.
 */
#include "boxsim/base/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "absl/strings/str_cat.h"

namespace boxsim {

absl::StatusOr<std::unique_ptr<FileWatch>> FileWatch::Start(const std::string& path,
                                                            std::function<void()> on_change) {
  // The folder is watched, not the file: a file renamed over it is a new
  // file, which a watch on the old one would never see.
  std::filesystem::path p = std::filesystem::absolute(path);
  // Non-blocking, so that the read loop in Run ends once the queue is empty instead of hanging
  // there, deaf to the stop.
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return absl::InternalError(absl::StrCat("inotify: ", std::strerror(errno)));
  if (inotify_add_watch(fd, p.parent_path().c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
    int e = errno;
    close(fd);
    return absl::InternalError(
        absl::StrCat("cannot watch ", p.parent_path().string(), ": ", std::strerror(e)));
  }
  int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    close(fd);
    return absl::InternalError(absl::StrCat("eventfd: ", std::strerror(errno)));
  }
  std::unique_ptr<FileWatch> w(
      new FileWatch(fd, stop, p.filename().string(), std::move(on_change)));
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

FileWatch::FileWatch(int inotify, int stop, std::string name, std::function<void()> on_change)
    : inotify_(inotify), stop_(stop), name_(std::move(name)), on_change_(std::move(on_change)) {}

FileWatch::~FileWatch() {
  uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(inotify_);
  close(stop_);
}

void FileWatch::Run() {
  bool pending = false;
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // While a change is pending, wait for quiet; otherwise for anything.
    int n = poll(fds, 2, pending ? 100 : -1);
    if (n < 0 && errno != EINTR) return;
    // Checked before the quiet period, so a change still pending at the stop is dropped.
    if (fds[1].revents != 0) return;
    if (n == 0 && pending) {
      pending = false;
      // Changes made meanwhile queue up in inotify and bring another call. The callback must not
      // destroy the watch, whose destructor joins this thread.
      on_change_();
      continue;
    }
    if (fds[0].revents == 0) continue;
    alignas(inotify_event) char buf[4096];
    ssize_t len;
    while ((len = read(inotify_, buf, sizeof buf)) > 0) {
      for (char* at = buf; at < buf + len;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        if (e->len > 0 && name_ == e->name) pending = true;
        // `len` counts the name with its padding, so this lands on the next event.
        at += sizeof(inotify_event) + e->len;
      }
    }
  }
}

}  // namespace boxsim
