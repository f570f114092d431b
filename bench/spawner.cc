// zozurid-bench-spawner: starts programs for the benchmark driver and reports
// what each run cost.
//
// On exec the kernel folds the resident-set high-water mark of the process's
// old memory into its ru_maxrss. A child started by the driver itself (vfork
// or fork) would therefore report at least the driver's own peak, gRPC
// servers and all. This helper is small, and the programs it starts report
// their own peak (or this helper's, if that were larger).
//
// Protocol, one line each way per run. The driver writes
//   BINARY \t STDIN_FILE \t STDOUT_FILE \t STDERR_FILE \t TIMEOUT_MS \n
// and reads back
//   ok EXIT SIGNAL WALL_NS USER_US SYS_US MAXRSS_KB TIMED_OUT \n
// or "error TEXT\n". EXIT is -1 when the program did not exit normally.
// The programs get this process's environment and an empty signal mask.
// This helper uses the C library only and is linked statically, so that
// its own resident set stays well under a megabyte.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long Micros(const timeval& tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; }

// Runs the request in `line` (tabs and the line feed are overwritten) and
// writes the reply line into `reply`.
void RunOne(char* line, char* reply, size_t reply_size) {
  char* f[5];
  int n = 0;
  for (char* p = line; n < 5; ++n) {
    f[n] = p;
    p = std::strpbrk(p, "\t\n");
    if (p == nullptr) {
      ++n;
      break;
    }
    *p++ = '\0';
  }
  if (n != 5) {
    std::snprintf(reply, reply_size, "error want 5 fields");
    return;
  }
  int timeout_ms = std::atoi(f[4]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, f[1], O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, f[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, f[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {f[0], nullptr};

  long long start = NowNs();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, f[0], &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::snprintf(reply, reply_size, "error posix_spawn: %s", std::strerror(rc));
    return;
  }

  bool timed_out = false;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
      kill(pid, SIGKILL);
      timed_out = true;
    }
    close(pidfd);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  long long wall = NowNs() - start;

  int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::snprintf(reply, reply_size, "ok %d %d %lld %lld %lld %ld %d", exit_code, sig, wall,
                Micros(ru.ru_utime), Micros(ru.ru_stime), ru.ru_maxrss, timed_out ? 1 : 0);
}

}  // namespace

int main() {
  // Dispositions the driver set must not reach the programs.
  signal(SIGPIPE, SIG_DFL);
  static char line[8192];
  static char reply[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    RunOne(line, reply, sizeof reply);
    std::printf("%s\n", reply);
    std::fflush(stdout);
  }
  return 0;
}
