#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "boxsim/run/sandbox.h"

namespace zozurid::boxsim::internal {

namespace {

constexpr char kConsoleEnv[] = "ZOZURID_BOXSIM_CONSOLE";
constexpr char kProgramEnv[] = "ZOZURID_BOXSIM";
constexpr auto kStartTimeout = std::chrono::seconds(30);

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// $ZOZURID_BOXSIM, the program installed beside this library, or the one
// on PATH; "" when there is none.
std::string FindProgram() {
  if (const char* p = std::getenv(kProgramEnv); p != nullptr && p[0] != '\0') return p;
#ifdef ZOZURID_BOXSIM_INSTALLED
  if (Executable(ZOZURID_BOXSIM_INSTALLED)) return ZOZURID_BOXSIM_INSTALLED;
#endif
  const char* path = std::getenv("PATH");
  for (absl::string_view dir : absl::StrSplit(path ? path : "", ':', absl::SkipEmpty())) {
    std::string candidate = absl::StrCat(dir, "/zozurid-boxsim");
    if (Executable(candidate)) return candidate;
  }
  return "";
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  int n = 0;
  while (std::getline(status, line)) {
    absl::string_view rest = line;
    if (absl::ConsumePrefix(&rest, "Threads:") &&
        absl::SimpleAtoi(absl::StripAsciiWhitespace(rest), &n)) {
      return n;
    }
  }
  return 0;
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, n);
    at += n;
  }
  return text;
}

// The console's address from the emulator's output, once it serves; "" before.
std::string ConsoleFrom(const std::string& output) {
  if (!absl::StrContains(output, "serving until")) return "";
  for (absl::string_view line : absl::StrSplit(output, '\n')) {
    if (absl::ConsumePrefix(&line, "zozurid-boxsim: console: ")) {
      absl::ConsumeSuffix(&line, "/");
      return std::string(line);
    }
  }
  return "";
}

// The watcher: starts the emulator, reports its pid on `report`, and stops
// it when `life` closes, that is when the test program ends, however it
// ends; it ends itself, with the emulator's status, when the emulator
// does.  Runs in a child forked from a program that may hold locks of
// other threads: only async-signal-safe calls.
[[noreturn]] void Watch(const char* program, char* const argv[], int out, int life,
                        int report) {
  pid_t self = getpid();
  pid_t emulator = fork();
  if (emulator == 0) {
    // Should the watcher itself be killed, the emulator goes too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != self) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    close(life);
    close(report);
    execv(program, argv);
    _exit(127);
  }
  if (emulator < 0) _exit(127);
  (void)!write(report, &emulator, sizeof emulator);
  close(report);
  for (;;) {
    pollfd p = {life, POLLIN, 0};
    int ready = poll(&p, 1, 200);
    int status = 0;
    if (waitpid(emulator, &status, WNOHANG) == emulator) {
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    if (ready > 0) {
      char c;
      ssize_t n = read(life, &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  kill(emulator, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(emulator, nullptr, WNOHANG) == emulator) _exit(0);
    usleep(100 * 1000);
  }
  kill(emulator, SIGKILL);
  waitpid(emulator, nullptr, 0);
  _exit(0);
}

bool SameNamespace(pid_t pid, const char* kind) {
  struct stat ours, theirs;
  std::string path = absl::StrCat("/proc/", pid, "/ns/", kind);
  return stat(absl::StrCat("/proc/self/ns/", kind).c_str(), &ours) == 0 &&
         stat(path.c_str(), &theirs) == 0 && ours.st_ino == theirs.st_ino &&
         ours.st_dev == theirs.st_dev;
}

absl::Status JoinNamespace(pid_t pid, const char* kind, int type) {
  if (SameNamespace(pid, kind)) return absl::OkStatus();
  std::string path = absl::StrCat("/proc/", pid, "/ns/", kind);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, type) != 0) {
    int e = errno;
    if (fd >= 0) close(fd);
    return absl::UnavailableError(
        absl::StrCat("cannot join the emulator's ", kind, " namespace: ", std::strerror(e)));
  }
  close(fd);
  return absl::OkStatus();
}

// Joins the emulator's private /vuzuzi: its user namespace, when it has
// one of its own, then its mount namespace; the working directory stays.
absl::Status JoinVuzuzi(pid_t pid) {
  std::vector<char> cwd(PATH_MAX);
  bool have_cwd = getcwd(cwd.data(), cwd.size()) != nullptr;
  if (absl::Status s = JoinNamespace(pid, "user", CLONE_NEWUSER); !s.ok()) return s;
  if (absl::Status s = JoinNamespace(pid, "mnt", CLONE_NEWNS); !s.ok()) return s;
  if (have_cwd) (void)!chdir(cwd.data());
  return absl::OkStatus();
}

// Whether the program has a private /vuzuzi of its own, made as the
// library loaded, and if not, why.
struct AtLoad {
  bool private_vuzuzi = false;
  std::string why;
};

AtLoad& Loaded() {
  static AtLoad* at_load = new AtLoad;
  return *at_load;
}

// As the library loads, before main and so while the program has one
// thread (joining a mount namespace needs that, and so does making one):
// a program with no emulator around gets a private /vuzuzi of its own, in
// which the emulator it starts later, from any thread, serves.
__attribute__((constructor)) void MakePrivateVuzuziAtLoad() {
  if (const char* c = std::getenv(kConsoleEnv); c != nullptr && c[0] != '\0') return;
  AtLoad& at_load = Loaded();
  if (int threads = ThreadCount(); threads != 1) {
    at_load.why = absl::StrCat("the program had ", threads, " threads as the library loaded");
    return;
  }
  std::string enter;
  if (absl::Status s = ::boxsim::EnterPrivateVuzuzi(&enter); !s.ok()) {
    at_load.why = std::string(s.message());
    return;
  }
  at_load.private_vuzuzi = true;
}

absl::StatusOr<std::string> Start() {
  std::string program = FindProgram();
  if (program.empty()) {
    return absl::UnavailableError(
        "start the emulator: no zozurid-boxsim beside this library or on PATH, and "
        "neither ZOZURID_BOXSIM_CONSOLE nor ZOZURID_BOXSIM is set");
  }
  // Without a private /vuzuzi of its own, the program joins the
  // emulator's, which only a program with a single thread can.
  const bool join = !Loaded().private_vuzuzi;
  if (int threads = ThreadCount(); join && threads != 1) {
    return absl::UnavailableError(absl::StrCat(
        "start the emulator: the program has no private /vuzuzi of its own (",
        Loaded().why, "), and has ", threads,
        " threads now, and only a program with one may join the emulator's: "
        "run the program inside zozurid-boxsim --console 127.0.0.1:0 -- PROGRAM"));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string name = absl::StrCat(tmp && tmp[0] ? tmp : "/tmp", "/zozurid-boxsim-XXXXXX");
  int out = mkstemp(name.data());
  if (out < 0) {
    return absl::UnavailableError(
        absl::StrCat("start the emulator: cannot make its output file: ", std::strerror(errno)));
  }
  unlink(name.c_str());
  int life[2], report[2];
  if (pipe2(life, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    close(out);
    return absl::UnavailableError(
        absl::StrCat("start the emulator: pipe: ", std::strerror(errno)));
  }
  std::vector<std::string> args = {program, "--quiet", "--console", "127.0.0.1:0"};
  // In the program's own /vuzuzi, which it inherits.
  if (!join) args.push_back("--host-vuzuzi");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t watcher = fork();
  if (watcher == 0) {
    close(life[1]);
    close(report[0]);
    Watch(program.c_str(), argv.data(), out, life[0], report[1]);
  }
  close(life[0]);
  close(report[1]);
  if (watcher < 0) {
    close(out);
    close(life[1]);
    close(report[0]);
    return absl::UnavailableError(
        absl::StrCat("start the emulator: fork: ", std::strerror(errno)));
  }
  // life[1] stays open for as long as the program runs: its end stops the
  // emulator.
  pid_t emulator = 0;
  bool have_pid = read(report[0], &emulator, sizeof emulator) == sizeof emulator;
  close(report[0]);

  auto give_up = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    std::string output = ReadAll(out);
    std::string console = ConsoleFrom(output);
    if (!console.empty() && have_pid) {
      close(out);
      if (absl::Status s = join ? JoinVuzuzi(emulator) : absl::OkStatus(); !s.ok()) {
        return absl::UnavailableError(absl::StrCat("start the emulator: ", s.message()));
      }
      return console;
    }
    int status = 0;
    bool ended = waitpid(watcher, &status, WNOHANG) == watcher;
    if (ended || std::chrono::steady_clock::now() > give_up) {
      close(out);
      if (!ended) close(life[1]);
      return absl::UnavailableError(absl::StrCat(
          "start the emulator: ", program,
          ended ? absl::StrCat(" ended with status ", WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                : " did not serve within 30 s",
          ": ", absl::StripTrailingAsciiWhitespace(output)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

absl::StatusOr<std::string> EmulatorConsole() {
  if (const char* c = std::getenv(kConsoleEnv); c != nullptr && c[0] != '\0') {
    // The emulator's console, also when the variable names a box's own
    // (http://HOST:PORT/boxes/ID, as TestBox::Environment gives it).
    std::string url = c;
    size_t host = url.find("://");
    size_t path = url.find('/', host == std::string::npos ? 0 : host + 3);
    if (path != std::string::npos) url.resize(path);
    return url;
  }
  static std::mutex mu;
  static absl::StatusOr<std::string>* started = nullptr;
  std::lock_guard lock(mu);
  if (started == nullptr) started = new absl::StatusOr<std::string>(Start());
  return *started;
}

}  // namespace zozurid::boxsim::internal
