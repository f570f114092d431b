// zozurid-bench: times zozurid-notify against a fake box on this machine.
//
//   zozurid-bench [--runs N] [--warmup N] [--devices N] NAME=NOTIFY,TRIVIAL...
//   zozurid-bench [--devices N] --shell COMMAND
//
// Enters a private mount namespace with its own tmpfs at /vuzuzi (root
// only), writes fresh credentials to /vuzuzi/run/certs and serves, in this
// process, the API gateway on /vuzuzi/run/sys/raz-apis.socket and N devices
// on 127.0.0.1 (Ed25519 application key). uid "one" lists device 1 only,
// uid "many" lists all N.
//
// Each NAME=NOTIFY,TRIVIAL names one build: the zozurid-notify binary and
// the trivial program linked the same way. Every case runs --warmup times
// unmeasured and then --runs times, builds taking turns run by run. Every
// run is checked (exit status, output, and the notifications the devices
// received); a wrong run stops the benchmark. Printed per case and build:
// median wall time, median user+sys CPU and median peak resident set.
//
// --shell runs COMMAND with /bin/sh inside the box instead, for profilers;
// ZB_NOUID, ZB_ONE and ZB_MANY hold the three payloads, e.g.
//   zozurid-bench --shell 'echo "$ZB_ONE" | perf stat -r 20 ./zozurid-notify'

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "boxsim/boxsim.h"

extern char** environ;

namespace {

constexpr char kCerts[] = "/vuzuzi/run/certs";
constexpr char kSocket[] = "/vuzuzi/run/sys/raz-apis.socket";
constexpr char kWork[] = "/vuzuzi/bench";
constexpr int kTimeoutMs = 30000;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "zozurid-bench: %s\n", message.c_str());
  std::exit(1);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A private mount namespace with a fresh tmpfs at /vuzuzi. On the host only
// a bare mount point is ever made.
void EnterPrivateVuzuzi() {
  if (unshare(CLONE_NEWNS) != 0) Die(Errno("unshare(CLONE_NEWNS) (run as root)"));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die(Errno("make / private"));
  }
  struct stat st;
  if (lstat("/vuzuzi", &st) != 0) {
    if (errno != ENOENT || (mkdir("/vuzuzi", 0755) != 0 && errno != EEXIST)) {
      Die(Errno("mkdir /vuzuzi"));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    Die("/vuzuzi exists and is not a directory");
  }
  if (mount("tmpfs", "/vuzuzi", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0) {
    Die(Errno("mount tmpfs on /vuzuzi"));
  }
  struct statfs fs;
  if (statfs("/vuzuzi", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    Die("/vuzuzi is not a tmpfs after mounting");
  }
  if (mkdir(kWork, 0755) != 0) Die(Errno("mkdir /vuzuzi/bench"));
}

// This process's environment less what would steer the programs elsewhere.
std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("VUZUZI_API_GATEWAY_ADDRESS=") || v.starts_with("GRPC_")) continue;
    vars.emplace_back(v);
  }
  return vars;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("posix_spawn " + args[0] + ": " + std::strerror(rc));
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) Die("write " + path);
}

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
  double rss_mib = 0;
};

struct Outcome {
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;
  Sample sample;
  std::string out, err;
};

// The helper process that starts the programs (see spawner.cc).
class Spawner {
 public:
  explicit Spawner(const std::vector<std::string>& env) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) Die(Errno("pipe2"));
    pid_ = Spawn({ZOZURID_BENCH_SPAWNER}, env, to[0], from[1]);
    close(to[0]);
    close(from[1]);
    to_ = fdopen(to[1], "w");
    from_ = fdopen(from[0], "r");
  }
  ~Spawner() {
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }

  Outcome Run(const std::string& binary, const std::string& input_file) {
    const std::string out = std::string(kWork) + "/out", err = std::string(kWork) + "/err";
    std::fprintf(to_, "%s\t%s\t%s\t%s\t%d\n", binary.c_str(), input_file.c_str(), out.c_str(),
                 err.c_str(), kTimeoutMs);
    std::fflush(to_);
    char* line = nullptr;
    size_t cap = 0;
    if (getline(&line, &cap, from_) <= 0) Die("the spawner went away");
    std::string reply = line;
    std::free(line);
    Outcome o;
    long long wall_ns = 0, user_us = 0, sys_us = 0;
    long rss_kb = 0;
    int timed_out = 0;
    if (std::sscanf(reply.c_str(), "ok %d %d %lld %lld %lld %ld %d", &o.exit_code, &o.signal,
                    &wall_ns, &user_us, &sys_us, &rss_kb, &timed_out) != 7) {
      Die("spawner: " + reply);
    }
    o.timed_out = timed_out != 0;
    o.sample = {wall_ns / 1e6, (user_us + sys_us) / 1e3, rss_kb / 1024.0};
    o.out = ReadFile(out);
    o.err = ReadFile(err);
    return o;
  }

 private:
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Build {
  std::string name;
  std::string notify;
  std::string trivial;
};

struct Case {
  std::string label;
  bool trivial;            // runs the trivial program instead of zozurid-notify
  std::string input_file;  // standard input
  int exit_code;
  std::string out_has;  // stdout must contain this (empty: stdout must be empty)
  std::string err;      // stderr, exactly
  int notified;         // notifications the devices receive per run
};

class Box {
 public:
  explicit Box(int devices) {
    boxsim::QuietGrpcLogging();
    auto pki = boxsim::MakePki();
    if (!pki.ok()) Die(pki.status().ToString());
    pki_ = std::make_unique<boxsim::Pki>(*std::move(pki));
    if (auto s = boxsim::WriteCredentials(*pki_, kCerts); !s.ok()) Die(s.ToString());
    auto gw = boxsim::FakeGateway::Start(boxsim::GatewayOptions::For(*pki_, kSocket));
    if (!gw.ok()) Die(gw.status().ToString());
    gateway_ = *std::move(gw);
    for (int i = 1; i <= devices; ++i) {
      auto dev = boxsim::FakeDevice::Start(boxsim::DeviceOptions::For(*pki_));
      if (!dev.ok()) Die(dev.status().ToString());
      std::string n = std::to_string(i);
      boxsim::EndDevice d = boxsim::MakeEndDevice("device-" + n, "https://" + (*dev)->address(),
                                                  true, "Device " + n);
      if (i == 1) gateway_->AddDevice("one", d);
      gateway_->AddDevice("many", d);
      devices_.push_back(*std::move(dev));
    }
  }

  int notifications() const {
    int n = 0;
    for (const auto& d : devices_) n += static_cast<int>(d->notifications().size());
    return n;
  }

 private:
  std::unique_ptr<boxsim::Pki> pki_;
  std::unique_ptr<boxsim::FakeGateway> gateway_;
  std::vector<std::unique_ptr<boxsim::FakeDevice>> devices_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Stats {
  double wall = 0, wall_min = 0, cpu = 0, rss = 0;
};

Stats Summarise(const std::vector<Sample>& samples) {
  std::vector<double> wall, cpu, rss;
  for (const Sample& s : samples) {
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
    rss.push_back(s.rss_mib);
  }
  return {Median(wall), *std::min_element(wall.begin(), wall.end()), Median(cpu), Median(rss)};
}

void Check(const Case& c, const Build& b, const Outcome& o, int notified) {
  std::string why;
  if (o.timed_out) {
    why = "timed out";
  } else if (o.exit_code != c.exit_code) {
    why = "exit " + std::to_string(o.exit_code) + " (signal " + std::to_string(o.signal) +
          "), want " + std::to_string(c.exit_code);
  } else if (c.out_has.empty() ? !o.out.empty() : o.out.find(c.out_has) == std::string::npos) {
    why = "unexpected standard output";
  } else if (o.err != c.err) {
    why = "unexpected standard error";
  } else if (notified != c.notified) {
    why = "the devices received " + std::to_string(notified) + " notifications, want " +
          std::to_string(c.notified);
  }
  if (why.empty()) return;
  Die(c.label + " with " + b.name + ": " + why + "\n--- stdout ---\n" + o.out +
      "\n--- stderr ---\n" + o.err);
}

std::string Payload(const std::string& uid) {
  return R"({"uid":")" + uid +
         R"(","title":"Benchmark","body":"A notification from the benchmark.","messageRef":1})";
}

int Usage() {
  std::fprintf(stderr,
               "usage: zozurid-bench [--runs N] [--warmup N] [--devices N] "
               "NAME=NOTIFY,TRIVIAL...\n"
               "       zozurid-bench [--devices N] --shell COMMAND\n");
  return 2;
}

bool ParseCount(const char* text, int min, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > 10000) return false;
  *out = static_cast<int>(v);
  return true;
}

int Shell(const std::vector<std::string>& env, const std::string& command) {
  std::vector<std::string> e = env;
  e.push_back("ZB_NOUID={}");
  e.push_back("ZB_ONE=" + Payload("one"));
  e.push_back("ZB_MANY=" + Payload("many"));
  pid_t pid = Spawn({"/bin/sh", "-c", command}, e, -1, -1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20, warmup = 2, devices = 10;
  std::vector<Build> builds;
  std::string shell;
  bool has_shell = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--runs" && has_value) {
      if (!ParseCount(argv[++i], 1, &runs)) return Usage();
    } else if (arg == "--warmup" && has_value) {
      if (!ParseCount(argv[++i], 0, &warmup)) return Usage();
    } else if (arg == "--devices" && has_value) {
      if (!ParseCount(argv[++i], 2, &devices)) return Usage();
    } else if (arg == "--shell" && has_value) {
      shell = argv[++i];
      has_shell = true;
    } else {
      size_t eq = arg.find('='), comma = arg.find(',');
      if (eq == 0 || eq == arg.npos || comma == arg.npos || comma < eq) return Usage();
      builds.push_back({std::string(arg.substr(0, eq)),
                        std::string(arg.substr(eq + 1, comma - eq - 1)),
                        std::string(arg.substr(comma + 1))});
    }
  }
  if (has_shell == !builds.empty()) return Usage();
  for (const Build& b : builds) {
    for (const std::string& p : {b.notify, b.trivial}) {
      if (access(p.c_str(), X_OK) != 0) Die(Errno(p));
    }
  }

  // Single-threaded still: the namespace first, then the helper, then gRPC.
  EnterPrivateVuzuzi();
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> env = CleanEnvironment();
  if (has_shell) {
    Box box(devices);
    return Shell(env, shell);
  }
  Spawner spawner(env);
  Box box(devices);

  const std::string dir = kWork;
  WriteFile(dir + "/empty", "");
  WriteFile(dir + "/nouid", "{}");
  WriteFile(dir + "/one", Payload("one"));
  WriteFile(dir + "/many", Payload("many"));
  const std::string n = std::to_string(devices);
  const std::vector<Case> cases = {
      {"trivial program", true, dir + "/empty", 0, "", "", 0},
      {"uid is required", false, dir + "/nouid", 1, "", "uid is required\n", 0},
      {"1 device", false, dir + "/one", 0, R"("successCount":1,"failureCount":0})", "", 1},
      {n + " devices", false, dir + "/many", 0,
       "\"successCount\":" + n + ",\"failureCount\":0}", "", devices},
  };

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%d runs per case and build after %d unmeasured; load average before: %.2f\n",
              runs, warmup, load[0]);
  std::fflush(stdout);

  // stats[case][build]
  std::vector<std::vector<Stats>> stats(cases.size(), std::vector<Stats>(builds.size()));
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    std::vector<std::vector<Sample>> samples(builds.size());
    for (int r = 0; r < warmup + runs; ++r) {
      for (size_t k = 0; k < builds.size(); ++k) {
        // Builds take turns, and the first one alternates.
        size_t bi = (k + static_cast<size_t>(r)) % builds.size();
        const Build& b = builds[bi];
        int before = box.notifications();
        Outcome o = spawner.Run(c.trivial ? b.trivial : b.notify, c.input_file);
        Check(c, b, o, box.notifications() - before);
        if (r >= warmup) samples[bi].push_back(o.sample);
      }
    }
    for (size_t bi = 0; bi < builds.size(); ++bi) stats[ci][bi] = Summarise(samples[bi]);
  }

  // The cost of one more device, from the difference of the last two cases.
  std::vector<Stats> per_device(builds.size());
  for (size_t bi = 0; bi < builds.size(); ++bi) {
    const Stats &one = stats[2][bi], &many = stats[3][bi];
    double k = devices - 1;
    per_device[bi] = {(many.wall - one.wall) / k, (many.wall_min - one.wall_min) / k,
                      (many.cpu - one.cpu) / k, (many.rss - one.rss) / k};
  }

  auto row = [&](const std::string& label, const std::vector<Stats>& s) {
    std::printf("%-26s", label.c_str());
    for (const Stats& x : s) std::printf(" %9.2f", x.wall);
    for (const Stats& x : s) std::printf(" %9.2f", x.wall_min);
    for (const Stats& x : s) std::printf(" %9.2f", x.cpu);
    for (const Stats& x : s) std::printf(" %9.2f", x.rss);
    std::printf("\n");
  };
  auto group = [&](const char* title) {
    int width = static_cast<int>(builds.size()) * 10;
    std::printf(" %-*s", width - 1, title);
  };
  std::printf("\n%-26s", "");
  group("wall ms, median");
  group("wall ms, least");
  group("cpu ms, median");
  group("peak RSS MiB, median");
  std::printf("\n%-26s", "case");
  for (int g = 0; g < 4; ++g) {
    for (const Build& b : builds) std::printf(" %9s", b.name.c_str());
  }
  std::printf("\n");
  for (size_t ci = 0; ci < cases.size(); ++ci) row(cases[ci].label, stats[ci]);
  row("per device (" + n + "-1)/" + std::to_string(devices - 1), per_device);
  getloadavg(load, 3);
  std::printf("load average after: %.2f\n", load[0]);
  return 0;
}
