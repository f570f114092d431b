// zozurid-bench: times zozurid-notify against a fake box on this machine.
//
//   zozurid-bench [--runs N] [--big-runs N] [--warmup N] [--devices N]
//                 NAME=NOTIFY,TRIVIAL,FLOOR...
//   zozurid-bench [--devices N] --shell COMMAND
//
// Enters a private mount namespace with its own tmpfs at /vuzuzi (root
// only), writes fresh credentials to /vuzuzi/run/certs and serves, in this
// process, the API gateway on /vuzuzi/run/sys/raz-apis.socket and N devices
// (default 100) on 127.0.0.1 (Ed25519 application key). uid "one" lists
// device 1 only, uid "ten" the first ten, uid "many" all N.
//
// Each NAME=NOTIFY,TRIVIAL,FLOOR names one build: the zozurid-notify
// binary, the trivial program and the in-process floor (floor.cc), all
// linked the same way. Every case runs --warmup times unmeasured and then
// --runs times (--big-runs for N devices and the 100 MB payload), builds
// taking turns run by run. Every run is checked (exit status, output, and
// the notifications the devices received); a wrong run stops the
// benchmark. Printed per case and build: median and least wall time,
// median user+sys CPU and median peak resident set, and wall time and CPU
// as ratios to the floor of the case: the trivial program's start, plus
// the floor's run for one device, plus the floor's cost per further device.
//
// --shell runs COMMAND with /bin/sh inside the box instead, for profilers;
// ZB_NOUID, ZB_ONE, ZB_TEN and ZB_MANY hold payloads, e.g.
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

// POSIX leaves it to the program to declare this; CleanEnvironment walks it up to its null
// terminator.
extern char** environ;

namespace {

constexpr char kCerts[] = "/vuzuzi/run/certs";
constexpr char kSocket[] = "/vuzuzi/run/sys/raz-apis.socket";
// Lies on the private tmpfs, so payloads and captured output stay in memory and vanish with the
// namespace.
constexpr char kWork[] = "/vuzuzi/bench";
// Sent to the helper with each run; a run reported as timed out fails Check.
constexpr int kTimeoutMs = 30000;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "zozurid-bench: %s\n", message.c_str());
  std::exit(1);
}

// Reads errno as it stands, so call it directly after the failing call, before anything else can
// change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A private mount namespace with a fresh tmpfs at /vuzuzi. On the host only
// a bare mount point is ever made.
void EnterPrivateVuzuzi() {
  // Moves only the calling thread, so this must run before other threads exist; threads and
  // children started later inherit the new namespace.
  if (unshare(CLONE_NEWNS) != 0) Die(Errno("unshare(CLONE_NEWNS) (run as root)"));
  // A new namespace keeps the propagation type of the mounts it copies. Where / is shared, as is
  // common, the tmpfs mounted below would otherwise show up on the host too.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die(Errno("make / private"));
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link at /vuzuzi is refused below instead of being
  // mounted through.
  if (lstat("/vuzuzi", &st) != 0) {
    // EEXIST is accepted because another process may make the directory between the lstat and the
    // mkdir.
    if (errno != ENOENT || (mkdir("/vuzuzi", 0755) != 0 && errno != EEXIST)) {
      Die(Errno("mkdir /vuzuzi"));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    Die("/vuzuzi exists and is not a directory");
  }
  // The size leaves room for the 100 MB payload beside the small files and the captured output.
  if (mount("tmpfs", "/vuzuzi", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=512m") != 0) {
    Die(Errno("mount tmpfs on /vuzuzi"));
  }
  // Confirms that /vuzuzi now leads to a tmpfs before anything is written below it.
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
    // The first prefix ends in '=' and so matches that one variable; the second takes out every
    // variable whose name starts with GRPC_.
    if (v.starts_with("VUZUZI_API_GATEWAY_ADDRESS=") || v.starts_with("GRPC_")) continue;
    vars.emplace_back(v);
  }
  return vars;
}

// Starts args[0] by its path, without a PATH search, and returns without waiting: the caller must
// reap the child. A negative descriptor leaves the child with this process's own standard input or
// output. args must not be empty.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  // posix_spawn wants pointers to non-const char, so it gets pointers into these copies. They must
  // stay unchanged until it returns.
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, which is why the message below
  // uses rc and not Errno.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("posix_spawn " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// A file that cannot be opened reads as an empty string, with no error.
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

// What one run cost; cpu_ms is user and system time together.
struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
  double rss_mib = 0;
};

// Everything Check needs to judge a run, with the cost that is kept if the run passes and is not a
// warm-up.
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
    // Close-on-exec keeps this process's ends out of the helper. Were the helper to inherit the
    // write end of its own request pipe, it would see no end of file when the destructor closes
    // to_. The dup2 in Spawn clears the flag on the two ends the helper does need.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) Die(Errno("pipe2"));
    pid_ = Spawn({ZOZURID_BENCH_SPAWNER}, env, to[0], from[1]);
    // With the helper's ends closed here, the helper holds the only write end of the reply pipe,
    // so its death shows in Run as end of file and not as an endless wait.
    close(to[0]);
    close(from[1]);
    to_ = fdopen(to[1], "w");
    from_ = fdopen(from[0], "r");
  }
  ~Spawner() {
    // The streams are closed before the wait: end of file on its standard input is what tells the
    // helper there are no more requests. Waiting first would hang.
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }

  // One request line out, one reply line back, so only one run is under way at a time. Fields are
  // separated by tabs, so no path may hold a tab or a newline. Both output paths are the same for
  // every run, so they are read back here before the next run.
  Outcome Run(const std::string& binary, const std::string& input_file) {
    const std::string out = std::string(kWork) + "/out", err = std::string(kWork) + "/err";
    std::fprintf(to_, "%s\t%s\t%s\t%s\t%d\n", binary.c_str(), input_file.c_str(), out.c_str(),
                 err.c_str(), kTimeoutMs);
    // A stream on a pipe is fully buffered; without the flush the request would stay here while
    // getline waits for its answer.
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
    // Nanoseconds, microseconds and KiB become ms, ms and MiB: 2500000 ns is 2.5 ms, 1200 us user
    // plus 300 us system is 1.5 ms, and 5120 KiB is 5 MiB.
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
  std::string floor;
};

enum class Program { kNotify, kTrivial, kFloor };

// devices sets the floor a case is compared with, notified is what Check expects. They part ways
// for the floor program, which has devices 0 but still sends notifications.
struct Case {
  std::string label;
  Program program;
  std::string input_file;  // standard input
  int runs;                // measured runs per build
  int devices;             // devices notified per run (floor: per further device)
  int exit_code;
  std::string out_has;  // stdout must contain this (empty: stdout must be empty)
  std::string err;      // stderr, exactly
  int notified;         // notifications the devices receive per run
};

// The gateway and the devices the programs talk to, served from this process. The constructor
// writes below /vuzuzi, so the private namespace must be entered first.
class Box {
 public:
  explicit Box(int devices) {
    boxsim::QuietLibraryLogging();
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
      // The lists nest: device 1 is in all three, devices 2 to 10 in "ten" and "many", the rest in
      // "many" only.
      if (i == 1) gateway_->AddDevice("one", d);
      if (i <= 10) gateway_->AddDevice("ten", d);
      gateway_->AddDevice("many", d);
      devices_.push_back(*std::move(dev));
    }
  }

  // A running total since the start, never reset; main takes the difference across a run.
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

// Sorts its own copy, so callers keep their order. An even count gives the mean of the middle two:
// 1, 2, 4, 9 gives 3. v must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Stats {
  double wall = 0, wall_min = 0, cpu = 0, rss = 0;
};

// Each figure is a median of its own, so the wall time, CPU and memory of one row may come from
// different runs. samples must not be empty; the minimum of 1 for --runs and --big-runs sees to
// that.
Stats Summarise(const std::vector<Sample>& samples) {
  std::vector<double> wall, cpu, rss;
  for (const Sample& s : samples) {
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
    rss.push_back(s.rss_mib);
  }
  return {Median(wall), *std::min_element(wall.begin(), wall.end()), Median(cpu), Median(rss)};
}

// Reports the first mismatch only, and tests the timeout first because a run cut short is likely
// to fail the later tests too. Any mismatch ends the program through Die, so the tables are
// printed only when every run was right.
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

// uid goes in unescaped, so it must hold nothing that JSON would need escaped.
std::string Payload(const std::string& uid) {
  return R"({"uid":")" + uid +
         R"(","title":"Benchmark","body":"A notification from the benchmark.","messageRef":1})";
}

// Returns 2, so a wrong command line can be told from a failed benchmark, which exits with 1
// through Die.
int Usage() {
  std::fprintf(stderr,
               "usage: zozurid-bench [--runs N] [--big-runs N] [--warmup N] [--devices N] "
               "NAME=NOTIFY,TRIVIAL,FLOOR...\n"
               "       zozurid-bench [--devices N] --shell COMMAND\n");
  return 2;
}

bool ParseCount(const char* text, int min, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Refuses empty text, trailing characters ("15x") and values outside min to 10000. An
  // overflowing number comes back from strtol as LONG_MAX or LONG_MIN and is refused too; *out is
  // written only on success.
  if (end == text || *end != '\0' || v < min || v > 10000) return false;
  *out = static_cast<int>(v);
  return true;
}

int Shell(const std::vector<std::string>& env, const std::string& command) {
  std::vector<std::string> e = env;
  e.push_back("ZB_NOUID={}");
  e.push_back("ZB_ONE=" + Payload("one"));
  e.push_back("ZB_TEN=" + Payload("ten"));
  e.push_back("ZB_MANY=" + Payload("many"));
  // The command keeps this process's standard input and output, so a profiler's report reaches the
  // terminal.
  pid_t pid = Spawn({"/bin/sh", "-c", command}, e, -1, -1);
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would be read before the command
  // had ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The command's exit status becomes the benchmark's own; death by a signal counts as 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15, big_runs = 3, warmup = 1, devices = 100;
  std::vector<Build> builds;
  std::string shell;
  bool has_shell = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--runs" && has_value) {
      if (!ParseCount(argv[++i], 1, &runs)) return Usage();
    } else if (arg == "--big-runs" && has_value) {
      if (!ParseCount(argv[++i], 1, &big_runs)) return Usage();
    } else if (arg == "--warmup" && has_value) {
      if (!ParseCount(argv[++i], 0, &warmup)) return Usage();
    } else if (arg == "--devices" && has_value) {
      // At least 11, so that "many" lists more devices than "ten" and devices - 1 can be divided
      // by.
      if (!ParseCount(argv[++i], 11, &devices)) return Usage();
    } else if (arg == "--shell" && has_value) {
      shell = argv[++i];
      has_shell = true;
    } else {
      // Splits at the first '=' and at the first and last comma: "a=/x/n,/x/t,/x/f" gives name "a"
      // and the three paths. An empty name, a comma before the '=' or fewer than two commas is
      // refused. Unknown options and options without their value land here too and normally fail
      // for want of an '='.
      size_t eq = arg.find('='), c1 = arg.find(','), c2 = arg.rfind(',');
      if (eq == 0 || eq == arg.npos || c1 == arg.npos || c1 < eq || c2 == c1) return Usage();
      builds.push_back({std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1, c1 - eq - 1)),
                        std::string(arg.substr(c1 + 1, c2 - c1 - 1)),
                        std::string(arg.substr(c2 + 1))});
    }
  }
  // True when both --shell and builds are given, or neither: exactly one of the two is needed.
  if (has_shell == !builds.empty()) return Usage();
  for (const Build& b : builds) {
    for (const std::string& p : {b.notify, b.trivial, b.floor}) {
      // Checked up front, so a mistyped path fails here and not midway through the runs.
      if (access(p.c_str(), X_OK) != 0) Die(Errno(p));
    }
  }

  // Single-threaded still: the namespace first, then the helper, then gRPC.
  EnterPrivateVuzuzi();
  // A write to a pipe or socket whose reader is gone then fails with an error instead of killing
  // the benchmark. Ignored signals stay ignored across exec, so the helper starts with this
  // setting as well.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> env = CleanEnvironment();
  if (has_shell) {
    Box box(devices);
    return Shell(env, shell);
  }
  // Declared before box, so it is started before the box's servers and is destroyed after them.
  Spawner spawner(env);
  Box box(devices);

  // The floor program's own runs per start; it is started big_runs times.
  const int floor_runs = std::max(3, runs / 3);
  const std::string dir = kWork;
  const std::string n = std::to_string(devices);
  WriteFile(dir + "/empty", "");
  WriteFile(dir + "/nouid", "{}");
  WriteFile(dir + "/one", Payload("one"));
  WriteFile(dir + "/ten", Payload("ten"));
  WriteFile(dir + "/many", Payload("many"));
  // The floor's whole input on one line; with the defaults it reads "one many 100 5".
  WriteFile(dir + "/floor", "one many " + n + " " + std::to_string(floor_runs) + "\n");
  {
    // uid comes after the long string, so a program has to get through all 104857600 bytes of "x"
    // before it learns whom to notify.
    std::string big = R"({"x":")";
    big.append(100 << 20, 'a');
    big += R"(","uid":"one"})";
    WriteFile(dir + "/big", big);
  }
  // Matched as a substring of the output. The comma right after the number keeps 10 from matching
  // a count of 100.
  auto success = [](int k) {
    return "\"successCount\":" + std::to_string(k) + ",\"failureCount\":0}";
  };
  // Indexes into cases and stats, so the order here must be that of the list below.
  enum { kTrivialCase, kFloorCase, kNoUid, kOne, kTen, kMany, kBig };
  // The floor's notified counts floor_runs + 1 rounds, each reaching one device and then all of
  // them: with the defaults, 6 * 101 = 606.
  const std::vector<Case> cases = {
      {"trivial program", Program::kTrivial, dir + "/empty", runs, 0, 0, "", "", 0},
      {"floor (in-process)", Program::kFloor, dir + "/floor", big_runs, 0, 0, "ok ", "",
       (floor_runs + 1) * (devices + 1)},
      {"uid is required", Program::kNotify, dir + "/nouid", runs, 0, 1, "", "uid is required\n",
       0},
      {"1 device", Program::kNotify, dir + "/one", runs, 1, 0, success(1), "", 1},
      {"10 devices", Program::kNotify, dir + "/ten", runs, 10, 0, success(10), "", 10},
      {n + " devices", Program::kNotify, dir + "/many", big_runs, devices, 0, success(devices),
       "", devices},
      {"100 MB payload, 1 device", Program::kNotify, dir + "/big", big_runs, 1, 0, success(1), "",
       1},
  };

  // Starts at zero, so a getloadavg that fails prints 0.00 and not a stray value.
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%d runs per case and build (%d for %s devices, the 100 MB payload and the "
              "floor) after %d unmeasured; load average before: %.2f\n",
              runs, big_runs, n.c_str(), warmup, load[0]);
  // Shows the heading before the long runs even when standard output is a pipe or a file.
  std::fflush(stdout);

  // stats[case][build]; the floor's own figures per build.
  std::vector<std::vector<Stats>> stats(cases.size(), std::vector<Stats>(builds.size()));
  // The figures the floor program measures within itself, one entry per measured start. They are
  // kept apart from the Sample of the whole process, which the "[whole]" row shows.
  struct Floor {
    std::vector<double> one_wall, one_cpu, many_wall, many_cpu;
  };
  std::vector<Floor> floors(builds.size());
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    std::vector<std::vector<Sample>> samples(builds.size());
    for (int r = 0; r < warmup + c.runs; ++r) {
      for (size_t k = 0; k < builds.size(); ++k) {
        // Builds take turns, and the first one alternates.
        size_t bi = (k + static_cast<size_t>(r)) % builds.size();
        const Build& b = builds[bi];
        // The devices' total before the run; Check gets the growth, so one run's notifications are
        // not charged to the next.
        int before = box.notifications();
        const std::string& program = c.program == Program::kNotify    ? b.notify
                                     : c.program == Program::kTrivial ? b.trivial
                                                                      : b.floor;
        Outcome o = spawner.Run(program, c.input_file);
        Check(c, b, o, box.notifications() - before);
        // Comes after Check, so a warm-up run must be right as well; only its figures are dropped.
        if (r < warmup) continue;
        // Filed under bi and not k, since k is only the place in this round's rotation.
        samples[bi].push_back(o.sample);
        if (c.program == Program::kFloor) {
          double v[4];
          // Four numbers follow "ok": wall and CPU time for one device, then wall and CPU time for
          // all devices.
          if (std::sscanf(o.out.c_str(), "ok %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) != 4) {
            Die("floor: " + o.out);
          }
          Floor& f = floors[bi];
          f.one_wall.push_back(v[0]);
          f.one_cpu.push_back(v[1]);
          f.many_wall.push_back(v[2]);
          f.many_cpu.push_back(v[3]);
        }
      }
    }
    for (size_t bi = 0; bi < builds.size(); ++bi) stats[ci][bi] = Summarise(samples[bi]);
  }
  getloadavg(load, 3);

  for (size_t bi = 0; bi < builds.size(); ++bi) {
    const Floor& f = floors[bi];
    const double k = devices - 1;
    const double one_wall = Median(f.one_wall), one_cpu = Median(f.one_cpu);
    // The extra cost of the further devices, spread over them: with 100 devices, 1.0 ms for one
    // and 20.8 ms for all, it is 19.8 / 99 = 0.2 ms.
    const double dev_wall = (Median(f.many_wall) - one_wall) / k;
    const double dev_cpu = (Median(f.many_cpu) - one_cpu) / k;
    const Stats& trivial = stats[kTrivialCase][bi];
    std::printf("\n%s build. Floor, in-process: %.2f ms wall, %.2f ms CPU for a run with one "
                "device; %.2f ms wall, %.2f ms CPU per further device (%s-1)/%.0f\n",
                builds[bi].name.c_str(), one_wall, one_cpu, dev_wall, dev_cpu, n.c_str(), k);
    std::printf("%-28s %9s %9s %9s %9s %9s %9s %8s %8s\n", "case", "wall ms", "least ms",
                "cpu ms", "RSS MiB", "floor ms", "floor cpu", "wall x", "cpu x");
    auto row = [&](const std::string& label, const Stats& s, double fw, double fc) {
      std::printf("%-28s %9.2f %9.2f %9.2f %9.2f", label.c_str(), s.wall, s.wall_min, s.cpu,
                  s.rss);
      // A floor of 0 marks a row that has nothing to be compared with; its last four columns stay
      // blank.
      if (fw > 0) {
        std::printf(" %9.2f %9.2f %8.2f %8.2f\n", fw, fc, s.wall / fw, s.cpu / fc);
      } else {
        std::printf(" %9s %9s %8s %8s\n", "", "", "", "");
      }
    };
    for (size_t ci = 0; ci < cases.size(); ++ci) {
      const Case& c = cases[ci];
      const Stats& s = stats[ci][bi];
      if (c.program == Program::kTrivial) {
        row(c.label, s, 0, 0);
      } else if (c.program == Program::kFloor) {
        row(c.label + " [whole]", s, 0, 0);
      } else if (c.devices == 0) {
        // This case notifies no device, so the trivial program's start alone is its floor.
        row(c.label, s, trivial.wall, trivial.cpu);
      } else {
        // With 1 ms to start, 1 ms for one device and 0.2 ms per further device, the floor for ten
        // devices is 1 + 1 + 9 * 0.2 = 3.8 ms. The 100 MB case counts one device, so its floor
        // holds nothing for reading the payload.
        row(c.label, s, trivial.wall + one_wall + (c.devices - 1) * dev_wall,
            trivial.cpu + one_cpu + (c.devices - 1) * dev_cpu);
      }
    }
    // Subtracting two cases cancels the start-up cost they share: 4.2 ms for one device and 6.0 ms
    // for ten give 1.8 / 9 = 0.2 ms per device. The case "to" must have more devices than "from",
    // or d is not positive.
    auto per_device = [&](int from, int to) {
      const Stats &a = stats[from][bi], &b = stats[to][bi];
      const double d = cases[to].devices - cases[from].devices;
      Stats p{(b.wall - a.wall) / d, (b.wall_min - a.wall_min) / d, (b.cpu - a.cpu) / d,
              (b.rss - a.rss) / d};
      row("per device (" + std::to_string(cases[to].devices) + "-" +
              std::to_string(cases[from].devices) + ")/" + std::to_string(static_cast<int>(d)),
          p, dev_wall, dev_cpu);
    };
    per_device(kOne, kTen);
    per_device(kOne, kMany);
  }
  // load was read again right after the last run, so printing the tables does not count in it.
  std::printf("load average after: %.2f\n", load[0]);
  return 0;
}
