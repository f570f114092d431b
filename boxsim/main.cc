// zozurid-boxsim: an emulated Zozurid box for developers of box applications.
//
// Builds the box from a registry file (see box/registry.h; the built-in sample
// without one) with a throwaway PKI, serves the API gateway and the end
// devices' device APIs, and shows each notification that a device accepts
// and each gateway call.  With a command after "--", runs it
// with the box up and ends with its exit status; otherwise serves until
// SIGINT or SIGTERM.  Run with --help for the options.
//
// This file only reads the command line; run/run.h runs the box.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "boxsim/base/files.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/text.h"
#include "boxsim/console/console.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/run/run.h"
#include "boxsim/stubs/draw.h"

namespace {

// Each argument goes from ParseArgs to ReadOneOption, which finds it in one of the three option
// tables and stores its value in a RunOptions; CheckOptions then judges the options together, and
// main hands the result to boxsim::Run. An empty string means "good" throughout, and other text is
// the complaint that UsageError prints. A new option needs a row in one table and an entry in this
// text, which is kept by hand: its limits, such as 10000 for --max-boxes, are written again in the
// readers below and have to change with them.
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
(NOT_FOUND for a device the uid does not have).  So does UserManager
from FILE's users: ListUIDs and QueryUserInfo list and describe them,
CreateUser, DeleteUser, ChangeRole and UpdateUserInfo change them in
memory, and the access annotations judge callers by the users as they
are then (its password methods are left to stubs).  Every other method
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
                     COMMAND gets ZOZURID_BOXSIM_CONSOLE=http://HOST:PORT;
                     POST /api/boxes makes a box of its own for each test
                     of a suite that runs tests at once: its own gateway
                     (without TLS, at a port of the console's HOST),
                     devices, stubs and journal, under the same credential
                     files, driven at /boxes/ID/api/...
  --seed N           the seed of the box's draws (stubs' "chance" and drawn
                     "delayMs"): the same calls in the same order draw the
                     same values (0 to 9007199254740991; default: random)
  --max-boxes N      at most N such boxes at once besides the emulator's
                     own (default 256; 0 to 10000)
  --box-idle DURATION
                     close such a box once it went unused (no call, no
                     console request) this long: "90s", "10m", "1h", or
                     seconds (default 10m)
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
                     and at exit, ready for --registry FILE.  A FILE that
                     holds a registry already (an earlier capture) keeps its
                     stubs, after this box's own, and gains only stubs it
                     does not hold; any other FILE is left alone (an error)
  --capture-ignore FIELD[,FIELD...]
                     leave these request fields (as "match" names them, at
                     any depth outside lists) out of every captured stub's
                     match, such as a time that differs on every call
  --capture-match METHOD=FIELD[,FIELD...]
                     captured stubs of METHOD match on these request fields
                     only ("file.path" for a field within one); calls that
                     agree on them make one stub, the first answer winning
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

// A positive duration: "90s", "1m30s", "10m", "1h", "500ms", or whole
// seconds ("90"); nullopt for anything else.
std::optional<std::chrono::steady_clock::duration> ParseIdle(const std::string& text) {
  int64_t seconds = 0;
  absl::Duration d;
  // Plain numbers are tried first because absl::ParseDuration wants a unit: "90" is taken here as
  // 90 seconds, while "1m30s" fails here and goes on to the branch below. A number too big for
  // int64_t fails both ways and is refused.
  if (absl::SimpleAtoi(text, &seconds)) {
    // The cap is 100 years of 365 days, 3153600000 seconds. That is more than a 32-bit int holds,
    // hence the LL. "0" and "-5" parse as numbers and are refused here.
    if (seconds <= 0 || seconds > 100LL * 365 * 24 * 3600) return std::nullopt;
    d = absl::Seconds(seconds);
  } else if (!absl::ParseDuration(text, &d) || d <= absl::ZeroDuration() ||
             d > absl::Hours(100LL * 365 * 24)) {
    // Text that is no duration, a zero or negative one, and one beyond the same 100 years all end
    // here. "inf", which absl::ParseDuration accepts, falls to the upper limit.
    return std::nullopt;
  }
  // The cap keeps this in range: 100 years are about 3.15e18 ns, and a signed 64-bit count holds
  // about 9.22e18. The implicit conversion to the return type compiles only where steady_clock
  // ticks at least as finely as nanoseconds.
  return absl::ToChronoNanoseconds(d);
}

// Returns the exit status for bad usage, so that ParseArgs can print the complaint and leave in
// one statement.
int UsageError(const std::string& what) {
  std::fprintf(stderr, "zozurid-boxsim: %s\nTry 'zozurid-boxsim --help'.\n", what.c_str());
  return 2;
}

// The options that switch something on.
struct FlagOption {
  absl::string_view name;
  // A pointer to the member to set, so that one loop in ReadOneOption serves every row.
  bool boxsim::RunOptions::*member;
};
// A row only ever sets its member to true, so giving a flag twice changes nothing. "-q" is a
// second name for "--quiet" and shares its member.
constexpr FlagOption kFlagOptions[] = {
    {"--rsa", &boxsim::RunOptions::rsa},     {"--host-vuzuzi", &boxsim::RunOptions::host_vuzuzi},
    {"--quiet", &boxsim::RunOptions::quiet}, {"-q", &boxsim::RunOptions::quiet},
    {"--watch", &boxsim::RunOptions::watch},
};

// The options that take their value as it stands (a file, an address, ...).
struct TextOption {
  absl::string_view name;
  std::string boxsim::RunOptions::*member;
};
// The next argument is taken whatever it looks like: "--log --quiet" logs to a file named
// "--quiet". A repeated option replaces the earlier value. Since CheckOptions and the run test
// these members with empty(), an empty value counts as the option not being given.
constexpr TextOption kTextOptions[] = {
    {"--registry", &boxsim::RunOptions::registry},
    {"--app-serial", &boxsim::RunOptions::app_serial},
    {"--log", &boxsim::RunOptions::log},
    {"--tcp", &boxsim::RunOptions::tcp},
    {"--console", &boxsim::RunOptions::console},
    {"--proxy", &boxsim::RunOptions::proxy},
    {"--proxy-certs", &boxsim::RunOptions::proxy_certs},
    {"--capture", &boxsim::RunOptions::capture},
    {"--export-on-exit", &boxsim::RunOptions::export_on_exit},
};

// The options whose value is read: each reads `value` into `a` and says
// what is wrong with it, empty when nothing is.
struct ReadOption {
  absl::string_view name;
  // A plain function pointer, so the lambdas in the table cannot capture; all they work on comes
  // in through the two parameters.
  std::string (*read)(const std::string& value, boxsim::RunOptions* a);
};
constexpr ReadOption kReadOptions[] = {
    {"--journal",
     [](const std::string& n, boxsim::RunOptions* a) -> std::string {
       // The number is parsed straight into a->journal, so a refused one, such as 0, may stay
       // there. That does no harm, because the error makes ParseArgs return 2 before the run reads
       // the options.
       if (absl::SimpleAtoi(n, &a->journal) && a->journal >= 1 && a->journal <= 10000000) {
         return "";
       }
       return absl::StrCat("--journal ", boxsim::Quote(n),
                           ": give a number of calls from 1 to 10000000");
     }},
    {"--seed",
     [](const std::string& n, boxsim::RunOptions* a) -> std::string {
       uint64_t seed = 0;
       // Parsing as unsigned refuses "-1". The check uses kMaxSeed but the message and the usage
       // text spell the number out, so a new limit has to be changed in all of them.
       if (!absl::SimpleAtoi(n, &seed) || seed > boxsim::kMaxSeed) {
         return absl::StrCat("--seed ", boxsim::Quote(n),
                             ": give a whole number from 0 to 9007199254740991");
       }
       // Assigned only once the number is known to be in range, so a->seed keeps its default
       // unless a good seed was given.
       a->seed = seed;
       return "";
     }},
    {"--max-boxes",
     [](const std::string& n, boxsim::RunOptions* a) -> std::string {
       // 0 is a valid limit here, unlike for --journal, so only the upper bound is tested.
       if (absl::SimpleAtoi(n, &a->max_boxes) && a->max_boxes <= 10000) return "";
       return absl::StrCat("--max-boxes ", boxsim::Quote(n),
                           ": give a number of boxes from 0 to 10000");
     }},
    {"--box-idle",
     [](const std::string& text, boxsim::RunOptions* a) -> std::string {
       auto idle = ParseIdle(text);
       if (!idle) {
         return absl::StrCat("--box-idle ", boxsim::Quote(text),
                             ": give a time such as \"90s\", \"10m\" or \"1h\", or seconds");
       }
       a->box_idle = *idle;
       return "";
     }},
    {"--capture-ignore",
     [](const std::string& names, boxsim::RunOptions* a) -> std::string {
       // SkipWhitespace drops empty and blank pieces and the strip trims the rest: "time,
       // ,file.path" adds "time" and "file.path". Names are appended, so giving the option again
       // extends the list.
       for (absl::string_view name : absl::StrSplit(names, ',', absl::SkipWhitespace())) {
         a->capture_match.ignore.emplace_back(absl::StripAsciiWhitespace(name));
       }
       return "";
     }},
    {"--capture-match",
     [](const std::string& text, boxsim::RunOptions* a) -> std::string {
       // Splits at the first '=' only: "M=a,b" gives "M" and "a,b". Without a '=' the whole text
       // becomes the method and the field part is empty.
       std::pair<std::string, std::string> parts = absl::StrSplit(text, absl::MaxSplits('=', 1));
       // The entry is made even when no field follows, so the method still reaches
       // capture_match.Resolve(). This reader refuses nothing itself; a complaint about the method
       // or its fields can only come from that call in CheckOptions. Repeating the option for one
       // METHOD adds to its list.
       std::vector<std::string>& fields = a->capture_match.only[parts.first];
       for (absl::string_view field : absl::StrSplit(parts.second, ',', absl::SkipWhitespace())) {
         fields.emplace_back(absl::StripAsciiWhitespace(field));
       }
       return "";
     }},
};

// Reads option `arg`, taking its value from argv[++*i] when it has one:
// empty when it is good, else what is wrong.
std::string ReadOneOption(absl::string_view arg, int argc, char** argv, int* i,
                          boxsim::RunOptions* a) {
  // Names have to match exactly in all three tables, so "--log=FILE" is not taken as "--log" and
  // ends as an unknown argument.
  for (const FlagOption& o : kFlagOptions) {
    if (arg == o.name) {
      a->*o.member = true;
      return "";
    }
  }
  // Moves the caller's index onto the value, so that the ++i in ParseArgs then steps past it. With
  // "--log out.txt --quiet", i is 1 at "--log", becomes 2 here, and the loop goes on at 3. At the
  // end of the line it gives nullptr and leaves the index alone.
  auto next = [&]() -> const char* { return *i + 1 < argc ? argv[++*i] : nullptr; };
  for (const TextOption& o : kTextOptions) {
    if (arg != o.name) continue;
    const char* value = next();
    // Has to come before the assignment below, since making a std::string from a null pointer is
    // undefined.
    if (value == nullptr) return absl::StrCat(arg, " needs a value");
    a->*o.member = value;
    return "";
  }
  for (const ReadOption& o : kReadOptions) {
    if (arg != o.name) continue;
    const char* value = next();
    if (value == nullptr) return absl::StrCat(arg, " needs a value");
    return o.read(value, a);
  }
  return absl::StrCat("unknown argument ", boxsim::Quote(arg));
}

// What the options ask for together that cannot be: empty when nothing.
std::string CheckOptions(boxsim::RunOptions* a) {
  // The tests run in order and the first one that fails is the one reported. The parsed address is
  // dropped here: Session parses it again in StartBox and StartConsole. Trying it now makes a bad
  // address a usage error, status 2, before any file is opened, instead of a failed step with
  // status 1.
  if (!a->console.empty()) {
    if (auto c = boxsim::ParseConsoleAddress(a->console); !c.ok()) {
      return std::string(c.status().message());
    }
  }
  // Without --registry the box is built from the sample compiled into the program, so there is no
  // file to watch.
  if (a->watch && a->registry.empty()) return "--watch needs --registry FILE";
  // Without a proxy only the options that depend on it are looked at. With one, the target and its
  // credentials folder are checked as a pair; Session opens them later, in OpenHostFiles.
  if (a->proxy.empty()) {
    if (!a->proxy_certs.empty()) return "--proxy-certs needs --proxy unix:PATH";
    if (!a->capture.empty()) return "--capture needs --proxy TARGET";
  } else if (absl::Status s = boxsim::ProxyTarget::Check(a->proxy, a->proxy_certs); !s.ok()) {
    return std::string(s.message());
  }
  if (a->capture.empty() &&
      (!a->capture_match.ignore.empty() || !a->capture_match.only.empty())) {
    return "--capture-ignore and --capture-match need --capture FILE";
  }
  // Without --capture both lists are empty by now, thanks to the test above. The result is kept in
  // the options, which is where Session takes the rules for Capture::Open from.
  if (absl::Status s = a->capture_match.Resolve(); !s.ok()) return std::string(s.message());
  // Each capture would be read again as the registry's, and captured again.
  if (a->watch && !a->capture.empty() && boxsim::SameFile(a->capture, a->registry)) {
    return "--watch reads the --registry file again: --capture needs another file";
  }
  // The export would replace the capture at exit.
  if (!a->capture.empty() && !a->export_on_exit.empty() &&
      boxsim::SameFile(a->capture, a->export_on_exit)) {
    return "--export-on-exit writes its file over the --capture file at exit: give another file";
  }
  return "";
}

// Parses the command line; returns -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, boxsim::RunOptions* a) {
  // Starts after the program's name. ReadOneOption also moves i when an option takes a value, so
  // one pass may use up two arguments.
  for (int i = 1; i < argc; ++i) {
    absl::string_view arg = argv[i];
    // Tested before anything else, and ends the loop, so that what follows belongs to COMMAND: in
    // "-- ls --help" the "--help" goes to ls.
    if (arg == "--") {
      // Stores the pointers from argv, not copies of the text; they stay good because argv lasts
      // as long as the program. For "zozurid-boxsim -- ls -l", i is 1 and the command becomes
      // "ls", "-l".
      a->command.assign(argv + i + 1, argv + argc);
      // Session takes an empty command to mean "serve until a signal", so a bare "--" has to be
      // refused here or it would start serving.
      if (a->command.empty()) return UsageError("no COMMAND after --");
      break;
    }
    // Answers at once, without CheckOptions, so "--watch --help" prints the text although --watch
    // alone is refused. A bad argument before it still wins, as the line is read from left to
    // right.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::string error = ReadOneOption(arg, argc, argv, &i, a); !error.empty()) {
      return UsageError(error);
    }
  }
  // Waits until the whole line is read, because options may come in any order: "--watch --registry
  // FILE" is as good as the reverse.
  if (std::string error = CheckOptions(a); !error.empty()) return UsageError(error);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first so that it is in force before the option checks and the run reach library code.
  boxsim::QuietLibraryLogging();
  boxsim::RunOptions options;
  // -1 is the only value that means go on; 0 after --help and 2 after bad usage both end the
  // program here.
  if (int rc = ParseArgs(argc, argv, &options); rc >= 0) return rc;
  // Session keeps only a reference to the options, so they have to outlive the run; as a local of
  // main they do.
  return boxsim::Run(options);
}
