// zozurid-boxsim: an emulated Zozurid box for developers of box applications.
//
// Builds the box from a registry file (see registry.h; the built-in sample
// without one) with a throwaway PKI, serves the API gateway and the end
// devices' device APIs, and shows each notification that a device accepts
// and each gateway call.  With a command after "--", runs it
// with the box up and ends with its exit status; otherwise serves until
// SIGINT or SIGTERM.  Run with --help for the options.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "boxsim/base/files.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/base/watch.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/registry.h"
#include "boxsim/console/console.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/run/sandbox.h"
#include "boxsim/sample_registry.h"
#include "boxsim/stubs/capture.h"

extern char** environ;

namespace {

constexpr char kCertsDir[] = "/vuzuzi/run/certs";
constexpr char kSocket[] = "/vuzuzi/run/sys/raz-apis.socket";
constexpr char kGatewayEnv[] = "VUZUZI_API_GATEWAY_ADDRESS";
constexpr char kConsoleEnv[] = "ZOZURID_BOXSIM_CONSOLE";

constexpr char kUsage[] =
    R"(usage: zozurid-boxsim [--registry FILE] [OPTION...] [-- COMMAND [ARG...]]

Runs an emulated Zozurid box: the API gateway, and the end devices that
FILE lists with their device APIs, under a throwaway box CA.  With a
COMMAND, runs it with the box up and ends with its exit status; without
one, serves until SIGINT or SIGTERM.

The credential files /vuzuzi/run/certs/{box.crt,app.crt,app.key} and the
gateway socket /vuzuzi/run/sys/raz-apis.socket are made in a private
/vuzuzi (a tmpfs in a mount namespace of its own) that only the emulator
and COMMAND see; the host's /vuzuzi is not touched.  Each notification a
device accepts is shown as one line, and so is each call of the gateway and
of a device API (method, transport, status, time taken): on standard output
while serving, on standard error with a COMMAND, whose standard output stays
its own.

The gateway serves every method of every gateway service of the client
kit.  EndDeviceService answers built in from FILE's users and devices:
ListEndDevices lists a uid's devices (none for a uid that FILE does not
know), RemoveEndDevice and SetDeviceRemarkName change them in memory
(NOT_FOUND for a device the uid does not have).  Every other method
answers from FILE's "stubs" (a stub also wins over a built-in answer),
and with UNIMPLEMENTED, naming the method, when no stub applies (with
--proxy, the TARGET answers instead, built-in methods included):
  "stubs": [{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get",
             "reply": {"version": "9.9.9"}}]
A method's access annotation is applied first: its permissions must be in
FILE's "app": {"permissions": [...]}, and its user class is judged for the
user that the call metadata entry x-zdlapi-uid names (not judged without
one; a uid FILE does not know is refused; users with "role": "admin" are
admins); a refused call gets PERMISSION_DENIED.

Generic gRPC tools find the gateway's services through gRPC server
reflection (v1alpha and v1) and check it with the health service
(grpc.health.v1); these calls are neither access-checked nor shown.

  --registry FILE    users, end devices, app permissions and stubs (JSON);
                     without it, the built-in sample registry (users alice,
                     bob and carol)
  --rsa              RSA-2048 keys instead of Ed25519
  --app-serial TEXT  subject serialNumber of the application certificate
                     (default ZRZ-APP-0001)
  --log FILE         also append each notification and each call, once it
                     is done, to FILE as a JSON line (the journal's form)
  --export-on-exit FILE
                     when the emulator stops, write the box as it is then
                     to FILE as a registry (users, devices with their state
                     and faults, app permissions, every stub in the order
                     tried), readable by its owner only; --registry FILE
                     loads it again
  --journal N        calls the journal keeps for the console and its API
                     (default 1000, and at most 32 MiB of them; the oldest
                     go first; each request and reply at most 64 KiB)
  --watch            read FILE again whenever it changes: a good file
                     replaces users, devices, app permissions and the
                     registry's stubs; a bad one changes nothing
  --tcp HOST:PORT    also serve the gateway without TLS at HOST:PORT (port
                     0 picks one); COMMAND gets VUZUZI_API_GATEWAY_ADDRESS
  --console [HOST:]PORT
                     serve the web console at http://HOST:PORT/ (HOST a
                     loopback address, default 127.0.0.1; port 0 picks one):
                     live devices, notifications and calls, controls that
                     switch devices offline or make them fail, and the API
                     that a test suite drives (stubs, journal, reset,
                     export);
                     COMMAND gets ZOZURID_BOXSIM_CONSOLE=http://HOST:PORT
  --proxy TARGET     send each gateway call that no stub answers, once its
                     access annotation lets it through, to the gateway at
                     TARGET (a real box, or another emulator), built-in
                     answers included, and pass its answer back as it comes:
                     replies, status, header and trailer; the call's
                     metadata (x-zdlapi-uid too) and deadline go with it.
                     TARGET is HOST:PORT (without TLS) or unix:PATH (mutual
                     TLS); a TARGET that cannot be reached gives the call
                     UNAVAILABLE "proxy TARGET: ...", and a metadata text
                     that gRPC cannot send on, either way (not printable
                     ASCII, under a key that does not end in "-bin"),
                     gives it INTERNAL naming the entry
  --proxy-certs DIR  for a unix: TARGET: the box's credential files,
                     DIR/box.crt (the CA that must sign the gateway's
                     certificate, for "localhost"), DIR/app.crt, DIR/app.key
  --capture FILE     with --proxy: write FILE, a registry of this box's
                     users, app permissions and stubs followed by one stub
                     per distinct method and request that TARGET answered
                     (its first answer), readable by its owner only;
                     rewritten whole at most once a second while stubs come
                     and at exit, ready for --registry FILE
  --host-vuzuzi      use the host's /vuzuzi instead of a private one:
                     OVERWRITES /vuzuzi/run/certs/{box.crt,app.crt,app.key}
                     and the gateway socket on this machine
  --quiet            show only notifications, errors, the console's address
                     and, when serving, how to run a command against the box
  --help             this text

Exit status: COMMAND's (128 + N when signal N ended it, 127 when it cannot
be started); without COMMAND 0; 1 when the box cannot be set up (a bad
registry included) or --export-on-exit cannot write its file; 2 for bad
usage.
)";

struct Args {
  std::string registry;
  bool rsa = false;
  std::string app_serial = "ZRZ-APP-0001";
  std::string log;
  std::string export_on_exit;
  std::string tcp;
  std::string console;
  bool host_vuzuzi = false;
  bool quiet = false;
  bool watch = false;
  std::string proxy;
  std::string proxy_certs;
  std::string capture;
  size_t journal = boxsim::BoxState::kDefaultJournal;
  std::vector<char*> command;  // empty: serve until a stop signal
};

int UsageError(const std::string& what) {
  std::fprintf(stderr, "zozurid-boxsim: %s\nTry 'zozurid-boxsim --help'.\n", what.c_str());
  return 2;
}

int Fail(absl::string_view what) {
  std::fprintf(stderr, "zozurid-boxsim: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

// Whether the paths `a` and `b` name one file: the same text, one file
// that exists, or the same place once made absolute with its links
// followed, for a file that does not exist yet.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (a == b || std::filesystem::equivalent(a, b, ec)) return true;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

// Parses the command line; returns -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    absl::string_view arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "--") {
      a->command.assign(argv + i + 1, argv + argc);
      if (a->command.empty()) return UsageError("no COMMAND after --");
      break;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--rsa") {
      a->rsa = true;
    } else if (arg == "--host-vuzuzi") {
      a->host_vuzuzi = true;
    } else if (arg == "--quiet" || arg == "-q") {
      a->quiet = true;
    } else if (arg == "--watch") {
      a->watch = true;
    } else if (arg == "--journal") {
      std::string n;
      if (!value(&n)) return UsageError("--journal needs a value");
      if (!absl::SimpleAtoi(n, &a->journal) || a->journal < 1 || a->journal > 10000000) {
        return UsageError(absl::StrCat("--journal ", boxsim::Quote(n),
                                       ": give a number of calls from 1 to 10000000"));
      }
    } else if (arg == "--registry" || arg == "--app-serial" || arg == "--log" ||
               arg == "--tcp" || arg == "--console" || arg == "--proxy" ||
               arg == "--proxy-certs" || arg == "--capture" || arg == "--export-on-exit") {
      std::string* out = arg == "--registry"         ? &a->registry
                         : arg == "--app-serial"     ? &a->app_serial
                         : arg == "--log"            ? &a->log
                         : arg == "--console"        ? &a->console
                         : arg == "--proxy"          ? &a->proxy
                         : arg == "--proxy-certs"    ? &a->proxy_certs
                         : arg == "--capture"        ? &a->capture
                         : arg == "--export-on-exit" ? &a->export_on_exit
                                                     : &a->tcp;
      if (!value(out)) return UsageError(absl::StrCat(arg, " needs a value"));
    } else {
      return UsageError(absl::StrCat("unknown argument ", boxsim::Quote(arg)));
    }
  }
  if (!a->console.empty()) {
    if (auto c = boxsim::ParseConsoleAddress(a->console); !c.ok()) {
      return UsageError(std::string(c.status().message()));
    }
  }
  if (a->watch && a->registry.empty()) return UsageError("--watch needs --registry FILE");
  if (a->proxy.empty()) {
    if (!a->proxy_certs.empty()) return UsageError("--proxy-certs needs --proxy unix:PATH");
    if (!a->capture.empty()) return UsageError("--capture needs --proxy TARGET");
  } else if (absl::Status s = boxsim::ProxyTarget::Check(a->proxy, a->proxy_certs); !s.ok()) {
    return UsageError(std::string(s.message()));
  }
  // Each capture would be read again as the registry's, and captured again.
  if (a->watch && !a->capture.empty() && SameFile(a->capture, a->registry)) {
    return UsageError("--watch reads the --registry file again: --capture needs another file");
  }
  // The export would replace the capture at exit.
  if (!a->capture.empty() && !a->export_on_exit.empty() &&
      SameFile(a->capture, a->export_on_exit)) {
    return UsageError(
        "--export-on-exit writes its file over the --capture file at exit: give another file");
  }
  return -1;
}

// Where notifications, calls and gateway changes are shown: standard
// output while serving, standard error while a COMMAND runs, so that its
// standard output is its own.  Called from gRPC threads.
class Output {
 public:
  Output(int log_fd, bool quiet, std::FILE* out) : log_fd_(log_fd), quiet_(quiet), out_(out) {}

  void Notification(const boxsim::Delivery& d) {
    std::lock_guard lock(mu_);
    std::fprintf(out_, "%s\n", boxsim::DeliveryLine(d).c_str());
    std::fflush(out_);
    Append(boxsim::DeliveryJson(d));
  }

  void Call(const boxsim::GatewayCall& call) {
    std::lock_guard lock(mu_);
    if (!quiet_) {
      std::fprintf(out_, "%s: %s\n", call.transport == "device" ? "device" : "gateway",
                   boxsim::CallLine(call).c_str());
      std::fflush(out_);
    }
    Append(boxsim::CallJson(call));
  }

  void Change(const std::string& what) {
    std::lock_guard lock(mu_);
    std::fprintf(out_, "gateway: %s\n", what.c_str());
    std::fflush(out_);
  }

 private:
  // Adds one JSON line to the log, when there is one; under mu_.
  void Append(const std::string& json) {
    if (log_fd_ < 0) return;
    std::string line = json + "\n";
    if (write(log_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "zozurid-boxsim: cannot append to the log: %s\n",
                   std::strerror(errno));
    }
  }

  std::mutex mu_;
  int log_fd_;
  bool quiet_;
  std::FILE* out_;
};

std::string Describe(const boxsim::RegistryFault& f) {
  auto refusal = [](const char* what, const absl::Status& s) {
    return absl::StrCat(what, " with ", absl::StatusCodeToString(s.code()), " ",
                        boxsim::Quote(s.message()));
  };
  if (f.offline) return "offline: nothing listens";
  if (f.refuse_token) return refusal("refuses tokens", *f.refuse_token);
  if (f.refuse_notify) return refusal("refuses notifications", *f.refuse_notify);
  switch (f.hang) {
    case boxsim::RegistryFault::Hang::kConnect: return "hangs: never answers a connection";
    case boxsim::RegistryFault::Hang::kToken: return "hangs: never answers a token request";
    case boxsim::RegistryFault::Hang::kNotify: return "hangs: never answers a notification";
    case boxsim::RegistryFault::Hang::kNone: break;
  }
  return "";
}

void Banner(const Args& args, const boxsim::Registry& registry, boxsim::Emulator& box) {
  std::fprintf(stderr,
               "zozurid-boxsim: box up (%s keys); credentials in %s, gateway at unix://%s "
               "(mutual TLS)\n",
               args.rsa ? "RSA-2048" : "Ed25519", kCertsDir, kSocket);
  if (!args.tcp.empty()) {
    std::fprintf(stderr, "zozurid-boxsim: gateway also at %s without TLS\n",
                 box.gateway().tcp_address().c_str());
  }
  if (!args.proxy.empty()) {
    std::fprintf(stderr, "zozurid-boxsim: gateway: calls that no stub answers go to %s (%s)%s\n",
                 args.proxy.c_str(),
                 args.proxy_certs.empty()
                     ? "without TLS"
                     : absl::StrCat("mutual TLS, credentials from ", args.proxy_certs).c_str(),
                 args.capture.empty() ? ""
                                      : absl::StrCat("; answers captured into ", args.capture).c_str());
  }
  std::fprintf(stderr, "zozurid-boxsim: gateway: %s%zu stub(s), the app holds %s\n",
               args.proxy.empty() ? "EndDeviceService built in, " : "",
               box.stubs().size(),
               registry.app_permissions.empty()
                   ? "no permissions"
                   : absl::StrJoin(registry.app_permissions, ", ").c_str());
  for (const boxsim::EmulatedDevice& d : box.devices()) {
    std::string fault = Describe(d.entry.fault);
    std::fprintf(stderr, "zozurid-boxsim:   %s/%s %s %s%s\n", d.uid.c_str(),
                 d.entry.id.c_str(), d.entry.online ? "online" : "(not online)",
                 d.device_api_url.empty() ? "(no device API)" : d.device_api_url.c_str(),
                 fault.empty() ? "" : absl::StrCat(" [", fault, "]").c_str());
  }
}

// The registry's text for a capture: the file's, or the built-in sample.
absl::StatusOr<std::string> RegistryText(const std::string& path) {
  if (path.empty()) return std::string(kSampleRegistry);
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return absl::NotFoundError(absl::StrCat("cannot read ", path));
  return text;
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
int RunCommand(const Args& args, const std::vector<std::pair<std::string, std::string>>& box_env,
               const sigset_t& waited) {
  std::vector<std::string> env = CommandEnv(box_env);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = args.command;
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
    if (done < 0 && errno != EINTR) return Fail(absl::StrCat("waitpid: ", std::strerror(errno)));
    int sig = 0;
    sigwait(&waited, &sig);
    if (sig == SIGINT || sig == SIGTERM) kill(pid, sig);
  }
}

int Main(int argc, char** argv) {
  boxsim::QuietLibraryLogging();
  Args args;
  if (int rc = ParseArgs(argc, argv, &args); rc >= 0) return rc;

  absl::StatusOr<boxsim::Registry> registry =
      args.registry.empty()
          ? boxsim::ParseRegistry(kSampleRegistry, "the built-in sample registry")
          : boxsim::LoadRegistry(args.registry);
  if (!registry.ok()) return Fail(registry.status().message());
  if (args.registry.empty() && !args.quiet) {
    std::fprintf(stderr,
                 "zozurid-boxsim: no --registry given: using the built-in sample registry "
                 "(users alice, bob and carol; see --help)\n");
  }
  // A path to write at exit that cannot be written fails now, not after
  // the run.  Only its owner may read it, as the capture: its stubs may
  // hold replies of a real box, secrets included.
  std::unique_ptr<boxsim::AtomicFile> export_file;
  if (!args.export_on_exit.empty()) {
    auto opened = boxsim::AtomicFile::Open(args.export_on_exit, 0600);
    if (!opened.ok()) return Fail(absl::StrCat("--export-on-exit: ", opened.status().message()));
    export_file = *std::move(opened);
  }
  // The log is a host path: open it before /vuzuzi changes.
  int log_fd = -1;
  if (!args.log.empty()) {
    log_fd = open(args.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      return Fail(absl::StrCat("cannot open the log ", args.log, ": ", std::strerror(errno)));
    }
  }

  // The proxy's credentials and socket folder and the capture's folder are
  // host paths too.
  std::shared_ptr<boxsim::ProxyTarget> proxy;
  if (!args.proxy.empty()) {
    auto opened = boxsim::ProxyTarget::Open(args.proxy, args.proxy_certs);
    if (!opened.ok()) return Fail(opened.status().message());
    proxy = *std::move(opened);
  }
  std::unique_ptr<boxsim::Capture> capture;
  if (!args.capture.empty()) {
    absl::StatusOr<std::string> text = RegistryText(args.registry);
    auto opened =
        text.ok() ? boxsim::Capture::Open(args.capture, *text,
                                          [](const absl::Status& s) {
                                            std::fprintf(stderr, "zozurid-boxsim: capture: %s\n",
                                                         std::string(s.message()).c_str());
                                          })
                  : absl::StatusOr<std::unique_ptr<boxsim::Capture>>(text.status());
    if (!opened.ok()) return Fail(opened.status().message());
    capture = *std::move(opened);
  }

  // Block the signals this process waits for before any thread starts, so
  // that only sigwait sees them.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&waited, sig);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string enter;
  if (!args.host_vuzuzi) {
    if (absl::Status s = boxsim::EnterPrivateVuzuzi(&enter); !s.ok()) {
      return Fail(absl::StrCat("no private /vuzuzi: ", s.message()));
    }
  }

  Output out(log_fd, args.quiet, args.command.empty() ? stdout : stderr);
  boxsim::EmulatorOptions options;
  options.certs_dir = kCertsDir;
  options.socket_path = kSocket;
  options.tcp_address = args.tcp;
  options.key_type = args.rsa ? boxsim::KeyType::kRsa2048 : boxsim::KeyType::kEd25519;
  options.app_serial = args.app_serial;
  options.on_notify = [&out](const boxsim::Delivery& d) { out.Notification(d); };
  options.on_change = [&out](const std::string& what) { out.Change(what); };
  options.on_call = [&out](const boxsim::GatewayCall& call) { out.Call(call); };
  options.journal_size = args.journal;
  options.proxy = proxy;
  if (capture) {
    options.on_proxied = [&capture](const boxsim::ProxiedAnswer& answer) {
      absl::StatusOr<bool> added = capture->Add(answer);
      if (!added.ok()) {
        std::fprintf(stderr, "zozurid-boxsim: capture: no stub for a call of %s: %s\n",
                     boxsim::MethodName(*answer.method).c_str(),
                     std::string(added.status().message()).c_str());
      }
    };
  }
  auto box = boxsim::Emulator::Start(*registry, options);
  if (!box.ok()) return Fail(box.status().message());
  if (!args.quiet) Banner(args, *registry, **box);
  std::unique_ptr<boxsim::Console> console;
  if (!args.console.empty()) {
    auto started = boxsim::Console::Start(**box, *boxsim::ParseConsoleAddress(args.console));
    if (!started.ok()) return Fail(started.status().message());
    console = *std::move(started);
    // Shown even with --quiet: it is how to reach the console.
    std::fprintf(stderr, "zozurid-boxsim: console: %s\n", console->url().c_str());
  }
  std::unique_ptr<boxsim::FileWatch> watch;
  if (args.watch) {
    boxsim::Emulator* emulator = box->get();
    boxsim::Capture* captured = capture.get();
    auto started = boxsim::FileWatch::Start(args.registry, [emulator, captured, &args] {
      auto again = boxsim::LoadRegistry(args.registry);
      absl::Status s = again.ok() ? emulator->Reload(*again) : again.status();
      if (s.ok() && captured != nullptr) {
        absl::StatusOr<std::string> text = RegistryText(args.registry);
        absl::Status kept = text.ok() ? captured->SetRegistry(*text) : text.status();
        if (!kept.ok()) {
          std::fprintf(stderr, "zozurid-boxsim: capture: %s\n", std::string(kept.message()).c_str());
        }
      }
      if (s.ok()) {
        std::fprintf(stderr, "zozurid-boxsim: registry read again: %zu user(s), %zu device(s), "
                     "%zu stub(s) in force\n",
                     again->users.size(), emulator->devices().size(), emulator->stubs().size());
      } else {
        // The box stays as it was; the console shows why until a good file.
        std::fprintf(stderr, "zozurid-boxsim: registry not read again: %s\n",
                     std::string(s.message()).c_str());
        emulator->state().SetRegistryError(std::string(s.message()));
      }
    });
    if (!started.ok()) return Fail(started.status().message());
    watch = *std::move(started);
  }

  const auto box_env = BoxEnv(args.tcp.empty() ? "" : (*box)->gateway().tcp_address(),
                              console ? console->url() : "");
  int status = 0;
  if (!args.command.empty()) {
    status = RunCommand(args, box_env, waited);
  } else {
    // The one line that says how to reach the box, --quiet or not; the
    // command it shows gets the same variables as a COMMAND.
    std::string vars;
    for (const auto& [name, value] : box_env) {
      if (!value.empty()) absl::StrAppend(&vars, name, "=", value, " ");
    }
    if (!vars.empty()) vars = "env " + vars;
    std::string how = enter.empty() ? "" : enter.replace(enter.find("PID"), 3,
                                                         std::to_string(getpid()));
    if (!how.empty()) how.insert(how.rfind("COMMAND"), vars);
    std::fprintf(stderr, "zozurid-boxsim: serving until SIGINT or SIGTERM%s%s\n",
                 how.empty() ? "" : "; run a command inside with: ", how.c_str());
    for (int sig = 0; sig != SIGINT && sig != SIGTERM;) sigwait(&waited, &sig);
  }
  watch.reset();
  if (console) console->Shutdown();
  (*box)->Shutdown();
  if (args.host_vuzuzi) unlink(kSocket);
  if (capture) {
    if (absl::Status s = capture->Write(); !s.ok()) {
      std::fprintf(stderr, "zozurid-boxsim: %s\n", std::string(s.message()).c_str());
      if (status == 0) status = 1;
    } else if (!args.quiet) {
      std::fprintf(stderr, "zozurid-boxsim: %zu stub(s) captured into %s\n", capture->size(),
                   args.capture.c_str());
    }
  }
  if (export_file) {
    absl::Status s = export_file->Write((*box)->ExportRegistry());
    if (!s.ok()) {
      Fail(absl::StrCat("box not exported: ", s.message()));
      if (status == 0) status = 1;
    } else if (!args.quiet) {
      std::fprintf(stderr, "zozurid-boxsim: box exported to %s\n", args.export_on_exit.c_str());
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
