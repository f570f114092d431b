// zozurid-notify: reads one JSON request on standard input, notifies the
// user's end devices through the box's API gateway and writes one JSON
// summary on standard output. Exit status 0 when at least one device was
// notified, 1 otherwise with one line on standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "payload.h"
#include "run.h"
#include "summary.h"
#include "text.h"
#include "zozurid/sdk/deadline.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/logging.h"

namespace zozurid::notify {
namespace {

constexpr std::chrono::seconds kRunTimeout(12);

// Set when the caller started us with standard input closed.
bool stdin_closed = false;

// Runs before any library's initializer. A descriptor 0, 1 or 2 that the
// caller left closed would be handed to the first file or socket a library
// opens (gRPC opens some while it loads), and the summary written to
// "standard output" would then go into that socket. Holding the numbers
// with /dev/null keeps them ours.
void GuardStandardDescriptors(int, char**, char**) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) stdin_closed = true;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const kGuardStandardDescriptors)(
    int, char**, char**) = GuardStandardDescriptors;

// Writes all of `data` to `fd`; the outcome is not reported.
void WriteAll(int fd, absl::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes `message` and a line feed to standard error and ends the process
// at once with status 1: no clean-up, no further output.
[[noreturn]] void fatalf(absl::string_view message) {
  WriteAll(STDERR_FILENO, absl::StrCat(message, "\n"));
  _exit(1);
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = absl::ascii_tolower(text[0]);
  return text;
}

// Reads standard input to its end into `decoder`, piece by piece, so that
// only what the decoder keeps stays in memory. After a decode fault the
// rest is still read (and ignored): a read error is the one reported.
// False with errno set when reading fails.
bool ReadAll(int fd, PayloadDecoder& decoder) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      decoder.Feed(absl::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

int Main() {
  // A caller that closed its end of standard output must not change the
  // exit status; and the only words on standard error are our own.
  signal(SIGPIPE, SIG_IGN);
  sdk::QuietLibraryLogging();

  PayloadDecoder decoder;
  if (stdin_closed) {
    fatalf(absl::StrCat("read payload: ", ErrnoText(EBADF)));
  }
  if (!ReadAll(STDIN_FILENO, decoder)) {
    fatalf(absl::StrCat("read payload: ", ErrnoText(errno)));
  }
  absl::StatusOr<Payload> payload = decoder.Finish();
  if (!payload.ok()) {
    fatalf(absl::StrCat("decode payload: ", payload.status().message()));
  }
  if (IsBlank(payload->UID)) fatalf("uid is required");
  if (IsBlank(payload->Title)) payload->Title = kDefaultTitle;
  if (IsBlank(payload->Body)) payload->Body = kDefaultBody;

  // On the monotonic clock: a step of the wall clock during the run leaves
  // its 12 seconds as they are.
  const sdk::Deadline deadline = std::chrono::steady_clock::now() + kRunTimeout;
  RunResult result = sendNotifications(deadline, std::move(*payload));
  if (result.summary) WriteAll(STDOUT_FILENO, EncodeSummary(*result.summary));
  if (!result.error.ok()) fatalf(sdk::ErrorText(result.error));
  // Leave without running gRPC's process clean-up: every connection is
  // already closed, and nothing is left to flush.
  _exit(0);
}

}  // namespace
}  // namespace zozurid::notify

int main() { return zozurid::notify::Main(); }
