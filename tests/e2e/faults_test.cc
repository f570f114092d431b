// Fault injection against the real zozurid-notify binary: devices and a
// gateway that misbehave at the transport level, odd tokens, huge and deep
// requests, standard descriptors closed by the caller, an unusable gateway
// address and credential files that cannot be read.
//
// Every case must end with the right summary, message and exit status, with
// nothing else on standard error, no crash, and within the 12-second run
// deadline plus a small margin.  Each test runs in a private /vuzuzi (see
// harness.h); only two of them wait out the deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boxsim/boxsim.h"
#include "harness.h"

extern char** environ;

namespace {

constexpr char kBinary[] = ZOZURID_NOTIFY_BIN;
using e2e::kCerts;
using e2e::kRun;
using e2e::kSocket;
constexpr char kNotDelivered[] = "notification was not delivered to any device\n";
constexpr char kDeadline[] = "context deadline exceeded";
// The run deadline is 12 s; every run must be over soon after it.
constexpr double kMaxSeconds = 14;

// Generous bound of the command's peak memory with 10,000 listed devices
// (about 27 MB in a plain build).  AddressSanitizer, which the whole build
// then uses, multiplies a run's memory several times over.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMaxRssKb = 400 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kMaxRssKb = 400 * 1024;
#else
constexpr long kMaxRssKb = 150 * 1024;
#endif
#else
constexpr long kMaxRssKb = 150 * 1024;
#endif

// ---------------------------------------------------------------------------
// Running the command with control over its standard descriptors.

using e2e::Stdin;
using e2e::Stdout;
using Outcome = e2e::RunResult;

struct Spawn {
  std::string input;
  Stdin in = Stdin::kPipe;
  Stdout out = Stdout::kPipe;
  std::map<std::string, std::string> env;
};

Outcome Notify(const Spawn& s, double timeout_seconds = 30) {
  return e2e::RunCommand(e2e::RunSpec{.binary = kBinary,
                                      .input = s.input,
                                      .in = s.in,
                                      .out = s.out,
                                      .env = s.env,
                                      .timeout_seconds = timeout_seconds});
}

Outcome Notify(const std::string& input, std::map<std::string, std::string> env = {}) {
  return Notify(Spawn{.input = input, .env = std::move(env)});
}

// ---------------------------------------------------------------------------
// The expected summary.

// What the summary shows for one listed device.  Texts must need no JSON
// escaping.
struct Dev {
  std::string id;
  std::string url;
  bool online = true;
  std::string host;  // expected "deviceApiHost"
  std::string name = "";

  boxsim::EndDevice Proto() const { return boxsim::MakeEndDevice(id, url, online, name); }

  std::string Json() const {
    std::string s = "{\"uniqueDeviceId\":\"" + id + "\"";
    if (!name.empty()) s += ",\"name\":\"" + name + "\"";
    if (!host.empty()) s += ",\"deviceApiHost\":\"" + host + "\"";
    return s + ",\"isOnline\":" + (online ? "true" : "false") +
           ",\"isMobile\":false,\"isTv\":false}";
  }
};

// One target's outcome: the device and its error text, JSON-escaped (none
// when it was notified).
struct Tried {
  Dev dev;
  std::optional<std::string> error;
};

std::string Summary(const std::string& uid, const std::vector<Dev>& devices,
                    const std::vector<Tried>& targets) {
  std::string s = "{\"uid\":\"" + uid + "\",\"devices\":";
  if (devices.empty()) {
    s += "null";
  } else {
    for (size_t i = 0; i < devices.size(); ++i) s += (i ? "," : "[") + devices[i].Json();
    s += "]";
  }
  s += ",\"targets\":";
  int ok = 0;
  if (targets.empty()) {
    s += "null";
  } else {
    for (size_t i = 0; i < targets.size(); ++i) {
      const Tried& t = targets[i];
      ok += !t.error;
      s += (i ? "," : "[") + std::string("{\"device\":") + t.dev.Json() +
           (t.error ? ",\"ok\":false,\"error\":\"" + *t.error + "\"}" : ",\"ok\":true}");
    }
    s += "]";
  }
  return s + ",\"successCount\":" + std::to_string(ok) +
         ",\"failureCount\":" + std::to_string(targets.size() - ok) + "}\n";
}

using e2e::OneLineStartingWith;
using e2e::StartsWith;
using e2e::TakeErrors;

// A run ended by itself, without a signal.
void ExpectEnded(const Outcome& r) {
  EXPECT_FALSE(r.timed_out) << r.Describe();
  EXPECT_EQ(r.signal, 0) << r.Describe();
}

// Every run: it ended by itself, in time.
void ExpectOrderly(const Outcome& r) {
  ExpectEnded(r);
  EXPECT_LT(r.seconds, kMaxSeconds) << r.Describe();
}

// ---------------------------------------------------------------------------

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::BoxReady(&why)) GTEST_SKIP() << "needs a private /vuzuzi: " << why;
    absl::Status box = e2e::StartBox({}, pki_, gateway_);
    ASSERT_TRUE(box.ok()) << box;
  }

  boxsim::FakeDevice* StartDevice(boxsim::DeviceFaults faults = {},
                                  std::chrono::minutes token_lifetime = std::chrono::minutes(5)) {
    boxsim::DeviceOptions opts = boxsim::DeviceOptions::For(*pki_);
    opts.token_lifetime = token_lifetime;
    auto dev = boxsim::FakeDevice::Start(opts, std::move(faults));
    EXPECT_TRUE(dev.ok()) << dev.status();
    if (!dev.ok()) return nullptr;
    devices_.push_back(*std::move(dev));
    return devices_.back().get();
  }

  // A listed device served at `address`.
  static Dev At(const std::string& id, const std::string& address) {
    return Dev{.id = id, .url = "https://" + address, .host = address};
  }

  void List(const std::vector<Dev>& devs) {
    std::vector<boxsim::EndDevice> protos;
    for (const Dev& d : devs) protos.push_back(d.Proto());
    gateway_->SetDevices("u", std::move(protos));
  }

  std::optional<boxsim::Pki> pki_;
  std::unique_ptr<boxsim::FakeGateway> gateway_;
  std::vector<std::unique_ptr<boxsim::FakeDevice>> devices_;
};

// Waits until `done` holds, for at most 10 s.
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The connection to a device is reset in the middle of a call.  The call
// fails at once (no retry, no wait for the deadline), only that device's
// attempt fails, and the next device is notified.
TEST_F(Faults, DeviceConnectionResetMidCall) {
  struct Case {
    const char* name;
    bool during_token;  // else during Notify
    std::string error_prefix;
  };
  const Case cases[] = {
      {"token call", true, "request device auth token: rpc error: code = Unavailable desc = "},
      // The Notify error is the call's own, without a prefix of the command.
      {"notify call", false, "rpc error: code = Unavailable desc = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices_.clear();
    boxsim::DeviceFaults stall;
    (c.during_token ? stall.stall_token : stall.stall_notify) = true;
    boxsim::FakeDevice* cut = StartDevice(stall);
    boxsim::FakeDevice* fine = StartDevice();
    ASSERT_TRUE(cut && fine);
    auto relay = boxsim::Relay::Start(cut->address());
    ASSERT_TRUE(relay.ok()) << relay.status();
    const Dev a = At("a", (*relay)->address()), b = At("b", fine->address());
    List({a, b});

    std::future<Outcome> run =
        std::async(std::launch::async, [] { return Notify(R"({"uid":"u"})"); });
    ASSERT_TRUE(WaitFor([&] {
      return (c.during_token ? cut->token_calls() : cut->notify_calls()) > 0;
    }));
    (*relay)->ResetAll();
    Outcome r = run.get();

    ExpectOrderly(r);
    EXPECT_LT(r.seconds, 5) << "a reset call must not wait for the deadline";
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    std::string out = r.out;
    std::vector<std::string> errors = TakeErrors(&out);
    EXPECT_EQ(out, Summary("u", {a, b}, {{a, "*"}, {b, std::nullopt}}));
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_TRUE(StartsWith(errors[0], c.error_prefix)) << errors[0];
    // Nothing was retried behind the command's back.
    EXPECT_EQ(cut->token_calls(), 1);
    EXPECT_EQ(cut->notify_calls(), c.during_token ? 0 : 1);
    EXPECT_EQ(fine->notifications().size(), 1u);
  }
}

// A device that accepts TCP connections and never says a word: the dial
// waits in the TLS handshake until the run deadline, and the next device
// then fails at once with the same deadline.
TEST_F(Faults, DeviceSilentInTlsHandshakeHoldsTheRunUntilTheDeadline) {
  auto silent = boxsim::HeldPort::Start(boxsim::HeldPort::Mode::kSilent);
  ASSERT_TRUE(silent.ok()) << silent.status();
  boxsim::FakeDevice* fine = StartDevice();
  ASSERT_NE(fine, nullptr);
  const Dev a = At("a", (*silent)->address()), b = At("b", fine->address());
  List({a, b});

  Outcome r = Notify(R"({"uid":"u"})");

  ExpectOrderly(r);
  EXPECT_GT(r.seconds, 11) << r.Describe();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, kNotDelivered);
  const std::string dial = std::string("dial device api for auth: ") + kDeadline;
  EXPECT_EQ(r.out, Summary("u", {a, b}, {{a, dial}, {b, dial}}));
  EXPECT_EQ(fine->token_calls(), 0);
}

// A device that grants a token and then never answers Notify: the call
// ends at the run deadline with the call's own error, and the device
// notified before it still counts.
TEST_F(Faults, DeviceStallingNotifyEndsAtTheDeadline) {
  boxsim::FakeDevice* fine = StartDevice();
  boxsim::DeviceFaults stall;
  stall.stall_notify = true;
  boxsim::FakeDevice* stalled = StartDevice(stall);
  ASSERT_TRUE(fine && stalled);
  const Dev a = At("a", fine->address()), b = At("b", stalled->address());
  List({a, b});

  Outcome r = Notify(R"({"uid":"u"})");

  ExpectOrderly(r);
  EXPECT_GT(r.seconds, 11) << r.Describe();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Summary("u", {a, b},
                           {{a, std::nullopt},
                            {b, "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"}}));
  EXPECT_EQ(fine->notifications().size(), 1u);
  EXPECT_EQ(stalled->token_calls(), 1);
  EXPECT_EQ(stalled->notify_calls(), 1);
}

// Tokens the command cannot or should not judge.  It never looks at a
// token's deadline: it presents whatever it was given, and the device
// decides by its own rule.  The fake device accepts only a live token that
// it issued, so one issued already expired (deadline in the past) is
// presented and refused, while one whose reply merely lacks a deadline
// (read as 1970) is live on the device and accepted.  A token that gRPC
// cannot carry in metadata fails that device without a call.
TEST_F(Faults, TokenOddities) {
  const std::string kUncarriable =
      "invalid device auth token: only printable ASCII can be sent as call metadata";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // issued text; random when none
    bool omit_deadline;
    std::chrono::minutes lifetime;
    int notify_calls;                  // at the device
    std::optional<std::string> error;  // target error; none: delivered
  };
  const Case cases[] = {
      {"line feed", "tok\nen", false, std::chrono::minutes(5), 0, kUncarriable},
      {"non-ASCII", "t\xc3\xb6k", false, std::chrono::minutes(5), 0, kUncarriable},
      {"control character", std::string("tok\x7f", 4), false, std::chrono::minutes(5), 0,
       kUncarriable},
      {"empty", "", false, std::chrono::minutes(5), 1, std::nullopt},
      {"deadline in the past", std::nullopt, false, std::chrono::minutes(-1), 1,
       "rpc error: code = Unauthenticated desc = invalid auth token"},
      {"no deadline", std::nullopt, true, std::chrono::minutes(5), 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices_.clear();
    boxsim::DeviceFaults odd;
    odd.token_text = c.text;
    odd.omit_deadline = c.omit_deadline;
    boxsim::FakeDevice* dev = StartDevice(odd, c.lifetime);
    ASSERT_NE(dev, nullptr);
    const Dev d = At("d", dev->address());
    List({d});

    Outcome r = Notify(R"({"uid":"u"})");

    ExpectOrderly(r);
    EXPECT_LT(r.seconds, 5);
    EXPECT_EQ(r.exit_code, c.error ? 1 : 0) << r.Describe();
    EXPECT_EQ(r.err, c.error ? kNotDelivered : "");
    EXPECT_EQ(r.out, Summary("u", {d}, {{d, c.error}}));
    EXPECT_EQ(dev->token_calls(), 1);
    EXPECT_EQ(dev->notify_calls(), c.notify_calls);
    if (!c.error) {
      auto seen = dev->notifications();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].token, dev->grants().at(0).token);
    }
  }
}

// Position of the first difference, for a readable failure on long texts.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto around = [&](const std::string& s) {
    size_t from = i < 60 ? 0 : i - 60;
    return s.substr(from, 120);
  };
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(i) + "\n got: ..." + around(got) +
         "\nwant: ..." + around(want);
}

// A user with 10,000 devices: every one is in the summary, in listing
// order, and memory stays modest.
TEST_F(Faults, TenThousandListedDevices) {
  boxsim::FakeDevice* real = StartDevice();
  ASSERT_NE(real, nullptr);
  std::vector<Dev> devs;
  for (int i = 0; i < 9999; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "device-%05d", i);
    Dev d{.id = id, .url = "https://127.0.0.1:9/" + std::string(id), .online = false,
          .host = "127.0.0.1:9", .name = "Device " + std::to_string(i)};
    // Some online devices without a device API: listed, never targets.
    if (i % 7 == 0) d = Dev{.id = id, .url = "", .online = true, .host = "", .name = d.name};
    devs.push_back(d);
  }
  devs.push_back(At("the-one", real->address()));
  List(devs);

  Outcome r = Notify(R"({"uid":"u"})");

  ExpectOrderly(r);
  EXPECT_LT(r.seconds, 5);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string want = Summary("u", devs, {{devs.back(), std::nullopt}});
  EXPECT_TRUE(r.out == want) << FirstDifference(r.out, want);
  EXPECT_EQ(real->notifications().size(), 1u);
  EXPECT_LT(r.max_rss_kb, kMaxRssKb) << "peak RSS " << r.max_rss_kb << " kB";
  RecordProperty("peak_rss_kb", std::to_string(r.max_rss_kb));
  RecordProperty("summary_bytes", std::to_string(r.out.size()));
  std::printf("10,000 devices: %.2f s, peak RSS %ld kB, summary %zu bytes\n", r.seconds,
              r.max_rss_kb, r.out.size());
}

// The gateway goes away while ListEndDevices is in flight: the listing
// fails at once with "list devices: ", and the summary (no devices) comes
// before that line.
TEST_F(Faults, GatewayDiesDuringListing) {
  struct Case {
    const char* name;
    bool plain_tcp;  // reset the TCP connection; else shut the server down
  };
  for (const Case c : {Case{"server shut down (Unix socket, TLS)", false},
                       Case{"connection reset (plain TCP)", true}}) {
    SCOPED_TRACE(c.name);
    boxsim::FakeGateway* gw = gateway_.get();
    std::unique_ptr<boxsim::FakeGateway> tcp;
    std::unique_ptr<boxsim::Relay> relay;
    std::map<std::string, std::string> env;
    if (c.plain_tcp) {
      boxsim::GatewayOptions plain;
      plain.plain_tcp = true;
      auto started = boxsim::FakeGateway::Start(plain);
      ASSERT_TRUE(started.ok()) << started.status();
      tcp = *std::move(started);
      auto r = boxsim::Relay::Start(tcp->tcp_address());
      ASSERT_TRUE(r.ok()) << r.status();
      relay = *std::move(r);
      env["VUZUZI_API_GATEWAY_ADDRESS"] = relay->address();
      gw = tcp.get();
    }
    gw->SetDevices("u", {boxsim::MakeEndDevice("d", "https://127.0.0.1:9", true)});
    gw->StallListing(true);

    std::future<Outcome> run =
        std::async(std::launch::async, [&] { return Notify(R"({"uid":"u"})", env); });
    ASSERT_TRUE(WaitFor([&] { return !gw->listed_uids().empty(); }));
    if (c.plain_tcp) {
      relay->ResetAll();
    } else {
      gw->Shutdown();
    }
    Outcome r = run.get();

    ExpectOrderly(r);
    EXPECT_LT(r.seconds, 5) << "the listing must fail when the gateway goes, not at the deadline";
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.out, Summary("u", {}, {}));
    EXPECT_TRUE(OneLineStartingWith(r.err, "list devices: rpc error: code = ")) << r.err;
    EXPECT_EQ(gw->listed_uids().size(), 1u);
  }
}

// 100 MB of text under a key that names no member: decoded and ignored,
// and the notification follows as usual. How long that takes depends on
// the machine's load (and on sanitizers) more than on the command, so only
// the outcome is checked here; bench/run --requests times the decoding.
TEST_F(Faults, HundredMegabytePayloadUnderIgnoredKey) {
  boxsim::FakeDevice* dev = StartDevice();
  ASSERT_NE(dev, nullptr);
  const Dev d = At("d", dev->address());
  List({d});
  std::string input = R"({"uid":"u","attachment":")";
  input.append(100u << 20, 'x');
  input += R"(","title":"after the big one"})";

  // More time than any run needs, short of ctest's limit on the test.
  Outcome r = Notify(Spawn{.input = input}, 75);

  ExpectEnded(r);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Summary("u", {d}, {{d, std::nullopt}}));
  auto seen = dev->notifications();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "after the big one");
  std::printf("100 MB payload: %.2f s, peak RSS %ld kB\n", r.seconds, r.max_rss_kb);
}

// Values nested 100,000 levels deep: either decoded (and the notification
// follows) or refused with one "decode payload: " line; never a crash.  As
// the value of a text member it can only be a decode failure.
TEST_F(Faults, DeeplyNestedPayload) {
  boxsim::FakeDevice* dev = StartDevice();
  ASSERT_NE(dev, nullptr);
  const Dev d = At("d", dev->address());
  List({d});
  constexpr int kDepth = 100000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += "{\"k\":";
  objects += "null" + std::string(kDepth, '}');
  struct Case {
    const char* name;
    std::string input;
    bool may_decode;
  };
  const Case cases[] = {
      {"arrays under an ignored key", R"({"uid":"u","deep":)" + arrays + "}", true},
      {"objects under an ignored key", R"({"uid":"u","deep":)" + objects + "}", true},
      {"arrays as the title", R"({"uid":"u","title":)" + arrays + "}", false},
      {"unclosed arrays", R"({"uid":"u","deep":)" + std::string(kDepth, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = dev->notifications().size();

    Outcome r = Notify(c.input);

    ExpectOrderly(r);
    if (c.may_decode && r.exit_code == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, Summary("u", {d}, {{d, std::nullopt}}));
      EXPECT_EQ(dev->notifications().size(), before + 1);
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(OneLineStartingWith(r.err, "decode payload: ")) << r.err;
      EXPECT_EQ(dev->notifications().size(), before);
    }
    std::printf("%s: exit %d, %s", c.name, r.exit_code, r.err.empty() ? "\n" : r.err.c_str());
  }
}

// Standard descriptors that the caller closed.  Closed input is a read
// failure; output that goes nowhere changes neither the messages nor the
// exit status.
TEST_F(Faults, CallerClosedStandardDescriptors) {
  boxsim::FakeDevice* dev = StartDevice();
  ASSERT_NE(dev, nullptr);
  gateway_->SetDevices("u", {At("d", dev->address()).Proto()});
  struct Case {
    const char* name;
    Spawn spawn;
    int exit_code;
    std::string err;
    int delivered;
  };
  const Case cases[] = {
      {"stdin closed", {.input = "", .in = Stdin::kClosed}, 1,
       "read payload: bad file descriptor\n", 0},
      {"stdout closed, delivered", {.input = R"({"uid":"u"})", .out = Stdout::kClosed}, 0, "", 1},
      {"stdout reader gone, delivered",
       {.input = R"({"uid":"u"})", .out = Stdout::kReaderGone}, 0, "", 1},
      {"stdout closed, nothing to notify",
       {.input = R"({"uid":"nobody"})", .out = Stdout::kClosed}, 1,
       "no online devices found for uid \"nobody\"\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = dev->notifications().size();

    Outcome r = Notify(c.spawn);

    ExpectOrderly(r);
    EXPECT_LT(r.seconds, 5);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dev->notifications().size(), before + c.delivered);
  }
  // The run without input never reached the gateway.
  EXPECT_EQ(gateway_->listed_uids(), (std::vector<std::string>{"u", "u", "nobody"}));
}

// A gateway address that gRPC cannot use fails at once, not at the
// deadline.
TEST_F(Faults, UnparsableGatewayAddress) {
  for (const char* target : {"ipv4:not-an-address", "ipv6:[::1", "ipv4:127.0.0.1:99999"}) {
    SCOPED_TRACE(target);

    Outcome r = Notify(R"({"uid":"u"})", {{"VUZUZI_API_GATEWAY_ADDRESS", target}});

    ExpectOrderly(r);
    EXPECT_LT(r.seconds, 5);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(OneLineStartingWith(r.err, "create raz api gateway: ")) << r.err;
  }
  EXPECT_TRUE(gateway_->listed_uids().empty());
}

// Credential files that exist but cannot serve: each fails before any
// network work with one "create raz api gateway: " line naming the file.
// Root reads a mode-000 file regardless, so unreadable files are made in
// ways that hold for root too: a FIFO whose writer never writes (the read
// would block), and a symbolic link that loops.
TEST_F(Faults, UnusableCredentialFiles) {
  struct Kind {
    const char* name;
    std::string why;  // in the message; empty: any wording
  };
  const Kind kinds[] = {
      {"directory", "is a directory"},
      {"empty", ""},
      {"fifo without writer", ""},  // reads as empty
      {"fifo with a silent writer", "resource temporarily unavailable"},
      {"symlink loop", "too many levels of symbolic links"},
  };
  for (const char* file : {"box.crt", "app.crt", "app.key"}) {
    const std::string path = std::string(kCerts) + "/" + file;
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(file) + ": " + k.name);
      ASSERT_TRUE(boxsim::WriteCredentials(*pki_, kCerts).ok());
      std::filesystem::remove(path);
      int writer = -1;
      const std::string kind = k.name;
      if (kind == "directory") {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      } else if (kind == "empty") {
        ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
      } else if (kind.rfind("fifo", 0) == 0) {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        // O_RDWR opens a FIFO without waiting for a reader.
        if (kind == "fifo with a silent writer") writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
      } else {
        std::filesystem::create_symlink(path, path);
      }

      Outcome r = Notify(R"({"uid":"u"})");
      if (writer >= 0) close(writer);

      ExpectOrderly(r);
      EXPECT_LT(r.seconds, 5);
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(OneLineStartingWith(r.err, "create raz api gateway: ")) << r.err;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      if (!k.why.empty()) EXPECT_NE(r.err.find(k.why), std::string::npos) << r.err;
      std::filesystem::remove_all(path);
    }
  }
  EXPECT_TRUE(gateway_->listed_uids().empty());
}

}  // namespace
