/*
 * Sets up a private /vuzuzi for a test process, fills it with a simulated box, runs commands
 * against it and captures what they do. SetUp leaves its outcome in two file-level variables,
 * which BoxReady reports together with a fresh look at the mount. StartBox relies on that mount,
 * so a test checks BoxReady first. RunCommand spawns the binary, feeds its input and drains its
 * outputs in one poll loop, then reaps it into a RunResult. The string helpers at the end work on
 * captured text.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <sstream>
#include <vector>


extern char** environ;

namespace e2e {

namespace {

bool g_ready = false;
// Reported as it stands when SetUp has not run. SetUp overwrites it only on failure, so the text
// means something only while BoxReady returns false.
std::string g_why = "the private /vuzuzi environment did not run";

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Tells only that the file system at /vuzuzi is a tmpfs, not who mounted it; BoxReady therefore
// also requires g_ready.
bool IsOwnTmpfs() {
  struct statfs fs;
  return statfs("/vuzuzi", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

}  // namespace

void PrivateVuzuziEnvironment::SetUp() {
  if (unshare(CLONE_NEWNS) != 0) {
    g_why = Errno("unshare(CLONE_NEWNS)") + " (run as root to enable these tests)";
    return;
  }
  // A new mount namespace can still share mount events with the one it was copied from. Without
  // this step the tmpfs mounted below could show up on the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_why = Errno("make / private");
    return;
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link at /vuzuzi is refused as not being a
  // directory.
  if (lstat("/vuzuzi", &st) != 0) {
    // Only a bare mount point is ever made on the host; all content lives in
    // the tmpfs mounted over it below.
    // Parallel test processes may race to make it.
    if (errno != ENOENT || (mkdir("/vuzuzi", 0755) != 0 && errno != EEXIST)) {
      g_why = Errno("mkdir /vuzuzi");
      return;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    g_why = "/vuzuzi exists and is not a directory";
    return;
  }
  if (mount("tmpfs", "/vuzuzi", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0) {
    g_why = Errno("mount tmpfs on /vuzuzi");
    return;
  }
  if (!IsOwnTmpfs()) {
    g_why = "/vuzuzi is not a tmpfs after mounting";
    return;
  }
  g_ready = true;
}

bool BoxReady(std::string* why) {
  if (why != nullptr) *why = g_why;
  return g_ready && IsOwnTmpfs();
}

// Needs BoxReady() to be true, because it deletes kRun in whatever is mounted at /vuzuzi. The
// gateway options are built from the PKI, so that comes first; after a failure `pki` may already
// hold the new value while `gateway` is unchanged.
absl::Status StartBox(const boxsim::AppCertOptions& app, std::optional<boxsim::Pki>& pki,
                      std::unique_ptr<boxsim::FakeGateway>& gateway) {
  std::filesystem::remove_all(kRun);
  absl::StatusOr<boxsim::Pki> made = boxsim::MakePki(app);
  if (!made.ok()) return made.status();
  pki.emplace(*std::move(made));
  if (absl::Status written = boxsim::WriteCredentials(*pki, kCerts); !written.ok()) {
    return written;
  }
  auto started = boxsim::FakeGateway::Start(boxsim::GatewayOptions::For(*pki, kSocket));
  if (!started.ok()) return started.status();
  gateway = *std::move(started);
  return absl::OkStatus();
}

std::string RunResult::Describe() const {
  std::ostringstream s;
  s << "exit=" << exit_code << " signal=" << signal << " timed_out=" << timed_out
    << " seconds=" << seconds << "\n--- stdout ---\n"
    << out << "\n--- stderr ---\n"
    << err << "\n---";
  return s.str();
}

RunResult RunCommand(const RunSpec& s) {
  RunResult r;
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    std::string name = var.substr(0, var.find('='));
    // Names that `env` sets are skipped here and appended below, so the child sees one value for
    // each of them.
    if (name == "VUZUZI_API_GATEWAY_ADDRESS" || name.rfind("GRPC_", 0) == 0 ||
        s.env.count(name) > 0) {
      continue;
    }
    vars.push_back(var);
  }
  for (const auto& [k, v] : s.env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer to the strings inside `vars`, which must not change until the spawn is
  // done.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
  // Close-on-exec keeps the parent's pipe ends out of the command; if it inherited the writing end
  // of its own input, it would not see end of file. The copies made by dup2 stay open across exec.
  if ((s.in == Stdin::kPipe && pipe2(in, O_CLOEXEC) != 0) ||
      (s.out != Stdout::kClosed && pipe2(out, O_CLOEXEC) != 0) ||
      pipe2(err, O_CLOEXEC) != 0) {
    r.err = "pipe2 failed";
    return r;
  }
  if (s.out == Stdout::kReaderGone) {
    close(out[0]);
    out[0] = -1;
  }
  // A descriptor to close in the child must be open here, or the spawn
  // itself may fail.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (s.in == Stdin::kPipe) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, null_fd, 0);
    posix_spawn_file_actions_addclose(&fa, 0);
  }
  if (s.out == Stdout::kClosed) {
    posix_spawn_file_actions_adddup2(&fa, null_fd, 1);
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // This process ignores SIGPIPE so that a command that stops reading its
  // input cannot kill the test; the command gets the default back.
  signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An empty mask keeps signals blocked in this process from staying blocked in the command.
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string arg0 = s.binary;
  char* argv[] = {arg0.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, s.binary.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends: while it held a writing end of an output pipe, the
  // reads below would not reach end of file.
  for (int fd : {null_fd, in[0], out[1], err[1]}) {
    if (fd >= 0) close(fd);
  }
  int in_fd = in[1], out_fd = out[0], err_fd = err[0];
  if (rc != 0) {
    for (int fd : {in_fd, out_fd, err_fd}) {
      if (fd >= 0) close(fd);
    }
    // posix_spawn returns the error number, so the text comes from rc and not from errno.
    r.err = std::string("posix_spawn: ") + strerror(rc);
    return r;
  }

  size_t written = 0;
  if (in_fd >= 0) {
    // A blocking write of a large input could hang both sides, with the command stuck on a full
    // output pipe that nobody drains.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
    if (s.input.empty()) {
      close(in_fd);
      in_fd = -1;
    }
  }
  auto deadline = start + std::chrono::duration<double>(s.timeout_seconds);
  // Runs until both outputs reach end of file; input still unsent does not keep it going.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.9 ms left counts as 0 and ends the run.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (poll(fds, n, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = write(fd, s.input.data() + written, s.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Counting everything as written sends a failed write down the same closing path as a
        // finished one.
        if (w < 0 && errno != EAGAIN) written = s.input.size();  // reader gone
        if (written == s.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        (fd == out_fd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  rusage usage{};
  // Also reaps a command killed at the deadline, which gives timed_out=true, signal=9 and
  // exit_code=-1.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

RunResult RunCommand(const std::string& binary, const std::string& input,
                     const std::map<std::string, std::string>& env,
                     double timeout_seconds) {
  return RunCommand(RunSpec{.binary = binary, .input = input, .env = env,
                            .timeout_seconds = timeout_seconds});
}

// Replaces the text of every "error" member of `json` with "*" and returns
// the texts (still JSON-escaped), in order.
std::vector<std::string> TakeErrors(std::string* json) {
  // Matches only compact JSON, with no space around the colon.
  static const std::string kKey = "\"error\":\"";
  std::vector<std::string> errors;
  for (size_t pos = json->find(kKey); pos != std::string::npos;
       pos = json->find(kKey, pos + 1)) {
    // A backslash skips the character after it. In {"error":"a\"b"} the key is at 1, start is 10
    // and end goes 10, 11, 13, 14, which yields a\"b. For unterminated text, substr and replace
    // stop at the end of the string.
    size_t start = pos + kKey.size(), end = start;
    while (end < json->size() && (*json)[end] != '"') end += (*json)[end] == '\\' ? 2 : 1;
    errors.push_back(json->substr(start, end - start));
    // The change lies after `pos`, so searching on from pos + 1 stays valid although the length
    // differs.
    json->replace(start, end - start, "*");
  }
  return errors;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// True when `s` is exactly one line that starts with `prefix`.
bool OneLineStartingWith(const std::string& s, const std::string& prefix) {
  // Text must follow the prefix, and the first newline must be the last character: with prefix
  // "ab", "abc\n" passes, while "ab", "abc" and "abc\nd\n" fail.
  return StartsWith(s, prefix) && s.size() > prefix.size() &&
         s.find('\n') == s.size() - 1;
}
}  // namespace e2e
