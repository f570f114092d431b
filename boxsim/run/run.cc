#include "boxsim/run/run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "boxsim/base/files.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/sync.h"
#include "boxsim/base/text.h"
#include "boxsim/base/watch.h"
#include "boxsim/box/boxes.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/export.h"
#include "boxsim/box/registry.h"
#include "boxsim/console/console.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/run/sandbox.h"
#include "boxsim/sample_registry.h"
#include "boxsim/stubs/capture.h"

extern char** environ;

namespace boxsim {

const char* SampleRegistry() { return kSampleRegistry; }

namespace {

constexpr char kCertsDir[] = "/vuzuzi/run/certs";
constexpr char kSocket[] = "/vuzuzi/run/sys/raz-apis.socket";
constexpr char kGatewayEnv[] = "VUZUZI_API_GATEWAY_ADDRESS";
constexpr char kConsoleEnv[] = "ZOZURID_BOXSIM_CONSOLE";

void Say(absl::string_view what) {
  std::fprintf(stderr, "zozurid-boxsim: %.*s\n", static_cast<int>(what.size()), what.data());
}

// Where notifications, calls and gateway changes are shown: standard
// output while serving, standard error while a COMMAND runs, so that its
// standard output is its own.  Those of a box made through the console
// name it (`box` its id, empty for the emulator's own): each line begins
// with "box ID: ", each JSON line of the log with "box": "ID".  Called from
// gRPC threads.
class Output {
 public:
  Output(int log_fd, bool quiet, std::FILE* out) : log_fd_(log_fd), quiet_(quiet), out_(out) {}

  void Notification(const Delivery& d, const std::string& box = "") {
    MutexLock lock(&mu_);
    std::fprintf(out_, "%s%s\n", Prefix(box).c_str(), DeliveryLine(d).c_str());
    std::fflush(out_);
    Append(DeliveryJson(d), box);
  }

  void Call(const GatewayCall& call, const std::string& box = "") {
    MutexLock lock(&mu_);
    if (!quiet_) {
      std::fprintf(out_, "%s%s: %s\n", Prefix(box).c_str(),
                   call.transport == CallTransport::kDevice ? "device" : "gateway", CallLine(call).c_str());
      std::fflush(out_);
    }
    Append(CallJson(call), box);
  }

  void Change(const std::string& what, const std::string& box = "") {
    MutexLock lock(&mu_);
    std::fprintf(out_, "%sgateway: %s\n", Prefix(box).c_str(), what.c_str());
    std::fflush(out_);
  }

 private:
  static std::string Prefix(const std::string& box) {
    return box.empty() ? "" : absl::StrCat("box ", box, ": ");
  }

  // Adds one JSON line, an object, to the log, when there is one; under
  // mu_.
  void Append(const std::string& json, const std::string& box) {
    if (log_fd_ < 0) return;
    // A box's id ("b1") needs no escape.
    std::string line = box.empty() ? json + "\n"
                                   : absl::StrCat("{\"box\":\"", box, "\",", json.substr(1), "\n");
    if (write(log_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "zozurid-boxsim: cannot append to the log: %s\n",
                   std::strerror(errno));
    }
  }

  // One line at a time: it guards the writes to out_ and log_fd_, which are
  // fixed at start.
  Mutex mu_;
  int log_fd_;
  bool quiet_;
  std::FILE* out_;
};

std::string Describe(const RegistryFault& f) {
  auto refusal = [](const char* what, const absl::Status& s) {
    return absl::StrCat(what, " with ", absl::StatusCodeToString(s.code()), " ",
                        Quote(s.message()));
  };
  if (f.offline) return "offline: nothing listens";
  if (f.refuse_token) return refusal("refuses tokens", *f.refuse_token);
  if (f.refuse_notify) return refusal("refuses notifications", *f.refuse_notify);
  switch (f.hang) {
    case RegistryFault::Hang::kConnect: return "hangs: never answers a connection";
    case RegistryFault::Hang::kToken: return "hangs: never answers a token request";
    case RegistryFault::Hang::kNotify: return "hangs: never answers a notification";
    case RegistryFault::Hang::kNone: break;
  }
  return "";
}

// The registry's text for a capture: the file's, or the built-in sample.
absl::StatusOr<std::string> RegistryText(const std::string& path) {
  if (path.empty()) return std::string(kSampleRegistry);
  return ReadWholeFile(path, "registry");
}

// What COMMAND finds in its environment beside the rest: the plain TCP
// gateway and the console, each when there is one (and never a value
// inherited from outside the box).
std::vector<std::pair<std::string, std::string>> BoxEnv(const std::string& tcp_address,
                                                        const std::string& console_url) {
  std::string console = console_url;
  if (!console.empty() && console.back() == '/') console.pop_back();
  return {{kGatewayEnv, tcp_address}, {kConsoleEnv, console}};
}

// The environment of COMMAND: this one, with the box's variables set as
// BoxEnv says or removed.
std::vector<std::string> CommandEnv(const std::vector<std::pair<std::string, std::string>>& box) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    absl::string_view entry(*e);
    bool ours = false;
    for (const auto& [name, value] : box) ours = ours || absl::StartsWith(entry, name + "=");
    if (!ours) env.emplace_back(entry);
  }
  for (const auto& [name, value] : box) {
    if (!value.empty()) env.push_back(absl::StrCat(name, "=", value));
  }
  return env;
}

// Runs COMMAND and waits for it, passing SIGINT and SIGTERM on.  The stop
// signals and SIGCHLD are blocked in this process.
int RunCommand(const std::vector<char*>& command, const std::vector<std::pair<std::string, std::string>>& box_env,
               const sigset_t& waited) {
  std::vector<std::string> env = CommandEnv(box_env);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = command;
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "zozurid-boxsim: cannot run %s: %s\n", argv[0], std::strerror(rc));
    return 127;
  }
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      continue;
    }
    if (done < 0 && errno != EINTR) {
      std::fprintf(stderr, "zozurid-boxsim: waitpid: %s\n", std::strerror(errno));
      return 1;
    }
    int sig = 0;
    sigwait(&waited, &sig);
    if (sig == SIGINT || sig == SIGTERM) kill(pid, sig);
  }
}

// One run of the program, step by step.  A step that fails gives back the
// error to show; Run shows it and ends with status 1.
class Session {
 public:
  explicit Session(const RunOptions& o) : o_(o) {}
  ~Session() {
    if (clock_rate_.joinable()) clock_rate_.join();
  }

  int Run() {
    for (absl::Status (Session::*step)() :
         {&Session::ReadRegistry, &Session::OpenHostFiles, &Session::EnterPrivateBox,
          &Session::StartBox, &Session::StartConsole, &Session::WatchRegistry}) {
      if (absl::Status s = (this->*step)(); !s.ok()) {
        Say(s.message());
        return 1;
      }
    }
    return Finish(o_.command.empty() ? Serve() : RunCommand(o_.command, BoxEnvironment(), waited_));
  }

 private:
  absl::Status ReadRegistry() {
    auto registry = o_.registry.empty()
                        ? ParseRegistry(kSampleRegistry, "the built-in sample registry")
                        : LoadRegistry(o_.registry);
    if (!registry.ok()) return registry.status();
    registry_ = *std::move(registry);
    if (o_.registry.empty() && !o_.quiet) {
      Say("no --registry given: using the built-in sample registry "
          "(users alice, bob and carol; see --help)");
    }
    return absl::OkStatus();
  }

  // What lies on the host's paths is opened before /vuzuzi changes: the
  // export (a path to write at exit that cannot be written fails now, not
  // after the run), the log, the proxy's credentials and socket folder,
  // and the capture's folder.
  absl::Status OpenHostFiles() {
    if (!o_.export_on_exit.empty()) {
      // Only its owner may read it, as the capture: its stubs may hold
      // replies of a real box, secrets included.
      auto opened = AtomicFile::Open(o_.export_on_exit, 0600);
      if (!opened.ok()) {
        return absl::Status(opened.status().code(),
                            absl::StrCat("--export-on-exit: ", opened.status().message()));
      }
      export_file_ = *std::move(opened);
    }
    if (!o_.log.empty()) {
      log_fd_ = open(o_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log_fd_ < 0) {
        return absl::NotFoundError(
            absl::StrCat("cannot open the log ", o_.log, ": ", std::strerror(errno)));
      }
    }
    if (!o_.proxy.empty()) {
      auto opened = ProxyTarget::Open(o_.proxy, o_.proxy_certs);
      if (!opened.ok()) return opened.status();
      proxy_ = *std::move(opened);
    }
    if (!o_.capture.empty()) {
      absl::StatusOr<std::string> text = RegistryText(o_.registry);
      if (!text.ok()) return text.status();
      auto opened = Capture::Open(o_.capture, *text, o_.capture_match, [](const absl::Status& s) {
        Say(absl::StrCat("capture: ", s.message()));
      });
      if (!opened.ok()) return opened.status();
      capture_ = *std::move(opened);
    }
    return absl::OkStatus();
  }

  // Blocks the signals this process waits for before any thread starts, so
  // that only sigwait sees them, and enters a private /vuzuzi.
  absl::Status EnterPrivateBox() {
    sigemptyset(&waited_);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&waited_, sig);
    pthread_sigmask(SIG_BLOCK, &waited_, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (o_.host_vuzuzi) return absl::OkStatus();
    if (absl::Status s = EnterPrivateVuzuzi(&enter_); !s.ok()) {
      return absl::Status(s.code(), absl::StrCat("no private /vuzuzi: ", s.message()));
    }
    return absl::OkStatus();
  }

  absl::Status StartBox() {
    // While the box starts, so that no gRPC thread waits for it
    // (base/grpc_util.h).
    clock_rate_ = MeasureClockRate();
    out_ = std::make_unique<Output>(log_fd_, o_.quiet, o_.command.empty() ? stdout : stderr);
    BoxesOptions boxes;
    EmulatorOptions& options = boxes.first;
    options.certs_dir = kCertsDir;
    options.socket_path = kSocket;
    options.tcp_address = o_.tcp;
    options.key_type = o_.rsa ? KeyType::kRsa2048 : KeyType::kEd25519;
    options.app_serial = o_.app_serial;
    Output* out = out_.get();
    options.on_notify = [out](const Delivery& d) { out->Notification(d); };
    options.on_change = [out](const std::string& what) { out->Change(what); };
    options.on_call = [out](const GatewayCall& call) { out->Call(call); };
    options.journal_size = o_.journal;
    options.seed = o_.seed;
    options.proxy = proxy_;
    if (capture_) {
      options.on_proxied = [capture = capture_.get()](const ProxiedAnswer& answer) {
        absl::StatusOr<bool> added = capture->Add(answer);
        if (!added.ok()) {
          Say(absl::StrCat("capture: no stub for a call of ", MethodName(*answer.method), ": ",
                           added.status().message()));
        }
      };
      options.on_proxied_device = [capture = capture_.get()](const DeviceState& d) {
        // Only what a registry can hold, so that the capture loads again.
        const std::string& id = d.listed.unique_deivce_id();
        absl::StatusOr<bool> added =
            !CanBeCaller(d.uid) ? absl::InvalidArgumentError(
                                      "its uid is not printable ASCII, which a registry needs")
            : id.empty()        ? absl::InvalidArgumentError("it has no id")
                                : capture->AddDevice(d.uid, DeviceJson(d));
        if (!added.ok()) {
          Say(absl::StrCat("capture: device ", Quote(id), " of uid ", Quote(d.uid),
                           " left out: ", added.status().message()));
        }
      };
    }
    // The boxes made through the console: their gateways on the console's
    // host, their lines named.
    if (!o_.console.empty()) {
      auto address = ParseConsoleAddress(o_.console);
      if (!address.ok()) return address.status();
      boxes.host = address->host;
    }
    boxes.max_boxes = o_.max_boxes;
    boxes.idle = o_.box_idle;
    boxes.prepare = [out](const std::string& id, EmulatorOptions& o) {
      o.on_notify = [out, id](const Delivery& d) { out->Notification(d, id); };
      o.on_change = [out, id](const std::string& what) { out->Change(what, id); };
      o.on_call = [out, id](const GatewayCall& call) { out->Call(call, id); };
    };
    if (!o_.quiet) boxes.on_box = [](const std::string& what) { Say(what); };
    auto started = Boxes::Start(registry_, std::move(boxes));
    if (!started.ok()) return started.status();
    boxes_ = *std::move(started);
    box_ = &boxes_->first();
    if (!o_.quiet) Banner();
    return absl::OkStatus();
  }

  void Banner() const {
    std::fprintf(stderr,
                 "zozurid-boxsim: box up (%s keys); credentials in %s, gateway at unix://%s "
                 "(mutual TLS)\n",
                 o_.rsa ? "RSA-2048" : "Ed25519", kCertsDir, kSocket);
    if (!o_.tcp.empty()) {
      std::fprintf(stderr, "zozurid-boxsim: gateway also at %s without TLS\n",
                   box_->gateway().tcp_address().c_str());
    }
    if (!o_.proxy.empty()) {
      std::fprintf(stderr,
                   "zozurid-boxsim: gateway: calls that no stub answers go to %s (%s), the "
                   "devices it lists emulated here%s\n",
                   o_.proxy.c_str(),
                   o_.proxy_certs.empty()
                       ? "without TLS"
                       : absl::StrCat("mutual TLS, credentials from ", o_.proxy_certs).c_str(),
                   o_.capture.empty() ? ""
                                      : absl::StrCat("; answers captured into ", o_.capture).c_str());
    }
    std::fprintf(stderr, "zozurid-boxsim: gateway: %s%zu stub(s), the app holds %s\n",
                 o_.proxy.empty() ? "EndDeviceService built in, " : "", box_->stubs().size(),
                 registry_.app_permissions.empty()
                     ? "no permissions"
                     : absl::StrJoin(registry_.app_permissions, ", ").c_str());
    for (const EmulatedDevice& d : box_->devices()) {
      std::string fault = Describe(d.entry.fault);
      std::fprintf(stderr, "zozurid-boxsim:   %s/%s %s %s%s\n", d.uid.c_str(),
                   d.entry.id.c_str(), d.entry.online ? "online" : "(not online)",
                   d.device_api_url.empty() ? "(no device API)" : d.device_api_url.c_str(),
                   fault.empty() ? "" : absl::StrCat(" [", fault, "]").c_str());
    }
  }

  absl::Status StartConsole() {
    if (o_.console.empty()) return absl::OkStatus();
    auto address = ParseConsoleAddress(o_.console);
    if (!address.ok()) return address.status();
    auto started = Console::Start(*boxes_, *address);
    if (!started.ok()) return started.status();
    console_ = *std::move(started);
    // Shown even with --quiet: it is how to reach the console.
    Say(absl::StrCat("console: ", console_->url()));
    return absl::OkStatus();
  }

  absl::Status WatchRegistry() {
    if (!o_.watch) return absl::OkStatus();
    auto started = FileWatch::Start(o_.registry, [this] { ReadRegistryAgain(); });
    if (!started.ok()) return started.status();
    watch_ = *std::move(started);
    return absl::OkStatus();
  }

  // On the watch's thread.
  void ReadRegistryAgain() {
    auto again = LoadRegistry(o_.registry);
    absl::Status s = again.ok() ? box_->Reload(*again) : again.status();
    if (s.ok()) boxes_->SetRegistry(*again);
    if (s.ok() && capture_) {
      absl::StatusOr<std::string> text = RegistryText(o_.registry);
      absl::Status kept = text.ok() ? capture_->SetRegistry(*text) : text.status();
      if (!kept.ok()) Say(absl::StrCat("capture: ", kept.message()));
    }
    if (s.ok()) {
      std::fprintf(stderr, "zozurid-boxsim: registry read again: %zu user(s), %zu device(s), "
                   "%zu stub(s) in force\n",
                   again->users.size(), box_->devices().size(), box_->stubs().size());
    } else {
      // The box stays as it was; the console shows why until a good file.
      Say(absl::StrCat("registry not read again: ", s.message()));
      box_->state().SetRegistryError(std::string(s.message()));
    }
  }

  std::vector<std::pair<std::string, std::string>> BoxEnvironment() const {
    return BoxEnv(o_.tcp.empty() ? "" : box_->gateway().tcp_address(),
                  console_ ? console_->url() : "");
  }

  // Serves until SIGINT or SIGTERM, after the one line that says how to
  // reach the box, --quiet or not; the command it shows gets the same
  // variables as a COMMAND.
  int Serve() {
    std::string vars;
    for (const auto& [name, value] : BoxEnvironment()) {
      if (!value.empty()) absl::StrAppend(&vars, name, "=", value, " ");
    }
    if (!vars.empty()) vars = "env " + vars;
    std::string how = enter_.empty() ? "" : enter_.replace(enter_.find("PID"), 3,
                                                           std::to_string(getpid()));
    if (!how.empty()) how.insert(how.rfind("COMMAND"), vars);
    std::fprintf(stderr, "zozurid-boxsim: serving until SIGINT or SIGTERM%s%s\n",
                 how.empty() ? "" : "; run a command inside with: ", how.c_str());
    for (int sig = 0; sig != SIGINT && sig != SIGTERM;) sigwait(&waited_, &sig);
    return 0;
  }

  // Stops the box and writes what is written at the end; `status` becomes
  // 1 when a file cannot be written.
  int Finish(int status) {
    watch_.reset();
    if (console_) console_->Shutdown();
    boxes_->Shutdown();
    if (o_.host_vuzuzi) unlink(kSocket);
    if (capture_) {
      if (absl::Status s = capture_->Write(); !s.ok()) {
        Say(s.message());
        if (status == 0) status = 1;
      } else if (!o_.quiet) {
        std::fprintf(stderr, "zozurid-boxsim: %zu stub(s) and %zu device(s) captured into %s\n",
                     capture_->size(), capture_->devices(), o_.capture.c_str());
      }
    }
    if (export_file_) {
      absl::Status s = export_file_->Write(box_->ExportRegistry());
      if (!s.ok()) {
        Say(absl::StrCat("box not exported: ", s.message()));
        if (status == 0) status = 1;
      } else if (!o_.quiet) {
        std::fprintf(stderr, "zozurid-boxsim: box exported to %s\n", o_.export_on_exit.c_str());
      }
    }
    return status;
  }

  const RunOptions& o_;
  Registry registry_;
  std::unique_ptr<AtomicFile> export_file_;
  int log_fd_ = -1;  // open till the process ends, as the box may log till then
  std::shared_ptr<ProxyTarget> proxy_;
  std::unique_ptr<Capture> capture_;
  sigset_t waited_;
  std::string enter_;  // how to run a command inside the private /vuzuzi
  std::unique_ptr<Output> out_;
  std::unique_ptr<Boxes> boxes_;
  Emulator* box_ = nullptr;  // the emulator's own box, the first of boxes_
  std::unique_ptr<Console> console_;
  std::unique_ptr<FileWatch> watch_;
  std::thread clock_rate_;
};

}  // namespace

int Run(const RunOptions& options) { return Session(options).Run(); }

}  // namespace boxsim
