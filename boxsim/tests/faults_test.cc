// Faults a box plays: stubs that apply by chance, delays drawn from a
// distribution, both replayed from the box's seed; quotas; streams that
// break or come slowly; the gateway's outage.  The draws at the level of
// the stub table, the rest through the client kit against a running box.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/schema.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/registry.h"
#include "boxsim/stubs/draw.h"
#include "boxsim/stubs/quota.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/table.h"
#include "boxsim/tests/kit_box.h"
#include "common/filetrans.pb.h"
#include "common/users.pb.h"
#include "sys/version.pb.h"
#include "google/rpc/error_details.pb.h"
#include "zozurid/sdk/error_details.h"
#include "zozurid/sdk/gateway.h"

namespace {

namespace common = ::cloud::zozurid::apis::common;
namespace sdk = ::zozurid::sdk;

// Methods are named here as the package-qualified service, a slash and the method, without the
// leading slash a gRPC path has. The stub JSON, the quota JSON and FindGatewayMethod take this
// same form.
constexpr char kQueryUser[] = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";
constexpr char kVersion[] = "cloud.zozurid.apis.sys.VersionInfoService/Get";

TEST(FaultKeys, MistakesAreRefusedNamingThePlace) {
  // Two replies are listed, so a breakAfter of 3 is one past the range and the message says "from
  // 0 to 2".
  const std::string stream = R"("method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
                                "replies": [{}, {}])";
  const std::string unary = R"("method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo")";
  struct Case {
    std::string keys;
    std::string error;
  } cases[] = {
      {unary + R"(, "chance": 0)", "stubs[0].chance: must be a number more than 0 and less than 1"},
      {unary + R"(, "chance": 1)", "stubs[0].chance: must be a number more than 0 and less than 1"},
      {unary + R"(, "chance": "0.5")", "stubs[0].chance: must be a number"},
      {unary + R"(, "delayMs": -5)", "stubs[0].delayMs: must be a whole number of milliseconds"},
      {unary + R"(, "delayMs": {"min": -1, "max": 5})",
       "stubs[0].delayMs.min: must be a number of milliseconds from 0 to 600000"},
      {unary + R"(, "delayMs": {"min": 300, "max": 200})",
       "stubs[0].delayMs.min: 300 is more than max 200"},
      {unary + R"(, "delayMs": {"min": 1})", "stubs[0].delayMs.max: is missing"},
      {unary + R"(, "delayMs": {"median": 50, "max": 100})", "stubs[0].delayMs.sigma: is missing"},
      {unary + R"(, "delayMs": {"median": 500, "sigma": 1, "max": 100})",
       "stubs[0].delayMs.median: 500 is more than max 100"},
      {unary + R"(, "delayMs": {"median": 5, "sigma": -1, "max": 100})",
       "stubs[0].delayMs.sigma: must be a number more than 0"},
      {unary + R"(, "delayMs": {"min": 1, "max": 5, "sigma": 2})", "stubs[0].delayMs"},
      {unary + R"(, "quota": {"perMs": 1000})", "stubs[0].quota.calls: is missing"},
      {unary + R"(, "quota": {"calls": 0, "perMs": 1000})",
       "stubs[0].quota.calls: must be a whole number of calls, 1 or more"},
      {unary + R"(, "quota": {"calls": 2})", "stubs[0].quota.perMs: is missing"},
      {unary + R"(, "quota": {"calls": 2, "perMs": 10, "by": "ip"})",
       "stubs[0].quota.by: must be \"uid\" or \"method\""},
      {unary + R"(, "breakAfter": 1)",
       "stubs[0].breakAfter: applies only to a method that streams its replies"},
      {unary + R"(, "messageDelayMs": 5)",
       "stubs[0].messageDelayMs: applies only to a method that streams its replies"},
      {stream + R"(, "breakAfter": 3)",
       "stubs[0].breakAfter: must be a whole number of replies from 0 to 2"},
      {stream + R"(, "messageDelayMs": -1)",
       "stubs[0].messageDelayMs: must be a whole number of milliseconds"},
  };
  for (const Case& c : cases) {
    // Each case becomes the one stub of a one-element array, which is why every expected place
    // begins with stubs[0].
    auto stubs = boxsim::Stubs::Parse(absl::StrCat("[{", c.keys, "}]"));
    ASSERT_FALSE(stubs.ok()) << c.keys;
    EXPECT_EQ(stubs.status().code(), absl::StatusCode::kInvalidArgument);
    // A prefix is enough: the case that mixes min, max and sigma pins only the place,
    // stubs[0].delayMs, and leaves the rest of the wording free.
    EXPECT_TRUE(absl::StartsWith(stubs.status().message(), c.error))
        << c.keys << "\n  " << stubs.status().message();
  }
  // The registry's quotas of whole methods.
  const std::pair<std::string, std::string> registry_cases[] = {
      {R"([{"calls": 1, "perMs": 5}])", "quotas[0].method: is missing"},
      {R"([{"method": "a.B/C", "calls": 1, "perMs": 5}])",
       "quotas[0].method: the gateway serves no method \"a.B/C\""},
      {absl::StrCat(R"([{"method": ")", kVersion, R"(", "perMs": 5}])"),
       "quotas[0].calls: is missing"},
      {R"({})", "quotas: must be an array of quotas"},
  };
  // These go through ParseRegistry, not Stubs::Parse, and the error is looked for anywhere in the
  // message, so text may stand before the place.
  for (const auto& [quotas, error] : registry_cases) {
    auto r = boxsim::ParseRegistry(absl::StrCat(R"({"users": [], "quotas": )", quotas, "}"), "r");
    ASSERT_FALSE(r.ok()) << quotas;
    EXPECT_TRUE(absl::StrContains(r.status().message(), error))
        << quotas << "\n  " << r.status().message();
  }
  // And what is good reads.
  auto good = boxsim::Stubs::Parse(absl::StrCat(
      "[{", unary, R"(, "chance": 0.5, "delayMs": {"min": 0, "max": 0},
                   "quota": {"calls": 1, "perMs": 1, "by": "method"}},
       {)", stream, R"(, "breakAfter": 2, "messageDelayMs": 0,
                    "delayMs": {"median": 1, "sigma": 0.1, "max": 600000}}])"));
  // The accepted input sits on the limits: min equal to max at 0, one call per 1 ms, breakAfter
  // equal to the two replies (2 of 2), and a max of exactly 600000.
  EXPECT_TRUE(good.ok()) << good.status();
}

// A table of a chance stub before a fallback and a drawn delay, and what
// `calls` calls drew: the answering stub's id and the journal's "drawn".
std::vector<std::string> Draws(boxsim::StubTable& table, int calls) {
  const auto* m = boxsim::FindGatewayMethod(kQueryUser);
  common::UserID req;
  req.set_uid("bob");
  std::vector<std::string> out;
  // The order of the calls matters: the seed fixes a sequence of draws and each Choose takes the
  // next of them, so two runs compare equal only if both start at the same point.
  for (int i = 0; i < calls; ++i) {
    boxsim::StubTable::Choice c = table.Choose(*m, req, {});
    // The delay goes last, after a space and turned from microseconds into milliseconds, so that a
    // reader can cut it off at the last space whatever the JSON holds.
    out.push_back(absl::StrCat(c.id, " ", boxsim::DrawsJson(c.drawn), " ", c.delay.count() / 1000.0));
  }
  return out;
}

// Builds a table whose first stub, reg-0, answers about 3 calls in 10 after 10 to 20 ms; the calls
// it passes over fall to reg-1, with a lognormal delay capped at 90 ms. Tables built with equal
// seeds must draw alike. The check inside is an EXPECT because ASSERT cannot be used in a function
// that returns a value.
std::unique_ptr<boxsim::StubTable> DrawTable(uint64_t seed) {
  auto stubs = boxsim::Stubs::Parse(absl::StrCat(R"([
    {"method": ")", kQueryUser, R"(", "chance": 0.3, "delayMs": {"min": 10, "max": 20}},
    {"method": ")", kQueryUser, R"(", "delayMs": {"median": 30, "sigma": 1, "max": 90}}])"));
  EXPECT_TRUE(stubs.ok()) << stubs.status();
  auto table = std::make_unique<boxsim::StubTable>();
  table->SetRegistry(*stubs);
  table->SetSeed(seed);
  return table;
}

// Traces four calls against a stub with times 2 and a quota of one call per 40 ms: the first
// answers, the second is refused and must not use up a time, the third answers after the window
// has passed, and the fourth finds no stub.
TEST(Quotas, ARefusedCallIsNoHitAndLeavesTheStubsTimes) {
  auto stubs = boxsim::Stubs::Parse(absl::StrCat(R"([{"method": ")", kQueryUser,
                                                 R"(", "times": 2, "reply": {},
      "quota": {"calls": 1, "perMs": 40, "by": "method"}}])"));
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  boxsim::StubTable table;
  table.SetRegistry(*stubs);
  const auto* m = boxsim::FindGatewayMethod(kQueryUser);
  common::UserID req;
  auto choose = [&] { return table.Choose(*m, req, {}); };
  EXPECT_TRUE(choose().refusal.ok());
  // This call has to follow the first within the 40 ms window, or it would be admitted.
  boxsim::StubTable::Choice refused = choose();
  EXPECT_EQ(refused.refusal.code(), absl::StatusCode::kResourceExhausted);
  // Still 1: the refused call chose the stub but is not counted as a hit. Were it counted, the
  // stub's two times would be spent before the third call.
  EXPECT_EQ(table.List()[0].hits, 1);
  // Once the window has passed, the stub answers its second time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  boxsim::StubTable::Choice second = choose();
  EXPECT_EQ(second.id, "reg-0");
  EXPECT_TRUE(second.refusal.ok()) << second.refusal;
  EXPECT_EQ(table.List()[0].hits, 2);
  EXPECT_EQ(choose().stub, nullptr);  // its two times are spent
}

// Admit is handed the time, so the test walks through 20 seconds of made-up clock without
// sleeping. A table that kept every caller's window would end with 20000 entries.
TEST(Quotas, WindowsThatHavePassedAreDropped) {
  boxsim::QuotaWindows windows;
  const boxsim::QuotaSpec spec{.calls = 1, .per = std::chrono::milliseconds(5)};
  const auto start = std::chrono::steady_clock::now();
  size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    // A caller of its own each millisecond: at most five windows hold a call.
    const auto now = start + std::chrono::milliseconds(i);
    ASSERT_TRUE(windows.Admit("reg-0", spec, absl::StrCat("user-", i), now).ok());
    most = std::max(most, windows.size());
  }
  // The bound is well above the five windows that can be live at once, so passed windows may
  // linger for a while, but they cannot pile up with the number of callers.
  EXPECT_LE(most, 128u);
  // A window still running is kept, and goes on counting.
  const auto later = start + std::chrono::milliseconds(20000);
  ASSERT_TRUE(windows.Admit("reg-0", spec, "alice", later).ok());
  // All 200 callers arrive at the same instant as alice, so none of these windows has passed.
  // Together they exceed the 128 allowed above, and alice's must still be there with its one call
  // counted, or her next call would be admitted.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(windows.Admit("reg-0", spec, absl::StrCat("other-", i), later).ok());
  }
  EXPECT_EQ(windows.Admit("reg-0", spec, "alice", later).code(),
            absl::StatusCode::kResourceExhausted);
}

// Equal seeds must give equal strings for 200 calls: the same stub, the same drawn values and the
// same delay. The later checks read those strings, so they rely on the layout that Draws writes.
TEST(Draws, TheSameSeedReplaysTheCallsAndAnotherDoesNot) {
  auto a = DrawTable(7);
  const std::vector<std::string> first = Draws(*a, 200);
  EXPECT_EQ(Draws(*DrawTable(7), 200), first);
  EXPECT_NE(Draws(*DrawTable(8), 200), first);
  // A reset starts the draws again.
  a->Reset();
  EXPECT_EQ(Draws(*a, 200), first);

  // The chance holds roughly, each delay keeps to its bounds, and the
  // journal's "drawn" says what was drawn.
  int chosen = 0;
  for (const std::string& d : first) {
    const bool by_chance = absl::StartsWith(d, "reg-0 ");
    chosen += by_chance;
    // Takes the text after the last space, which is the delay in milliseconds.
    const double ms = std::stod(d.substr(d.rfind(' ') + 1));
    if (by_chance) {
      EXPECT_TRUE(ms >= 10 && ms <= 20) << d;
      EXPECT_TRUE(absl::StrContains(d, "{\"chance\":")) << d;
    } else {
      EXPECT_TRUE(absl::StartsWith(d, "reg-1 {\"delayMs\":")) << d;
      // When the fallback answers, the journal must also say what reg-0 drew when it was passed
      // over, so that the choice can be explained later.
      EXPECT_TRUE(absl::StrContains(d, "\"skipped\":{\"reg-0\":")) << d;
      EXPECT_TRUE(ms >= 0 && ms <= 90) << d;
    }
  }
  // At a chance of 0.3, 200 calls choose reg-0 about 60 times with a standard deviation near 6.5,
  // so 35 to 85 leaves almost four deviations on either side. The seed is fixed, so the count does
  // not vary from run to run.
  EXPECT_GT(chosen, 35);
  EXPECT_LT(chosen, 85);
}

// The request matches the stub in everything but the draw, which at one in a million passes it
// over. The choice then has no stub, and its closest text has to name chance as the reason, not a
// mismatch.
TEST(Draws, TheClosestStubIsTheOneTheDrawPassedOver) {
  auto stubs = boxsim::Stubs::Parse(absl::StrCat(
      R"([{"method": ")", kQueryUser, R"(", "match": {"uid": "bob"}, "chance": 0.000001}])"));
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  boxsim::StubTable table;
  table.SetRegistry(*stubs);
  common::UserID bob;
  bob.set_uid("bob");
  boxsim::StubTable::Choice c = table.Choose(*boxsim::FindGatewayMethod(kQueryUser), bob, {});
  EXPECT_EQ(c.stub, nullptr);
  // The chance 0.000001 is printed as 1e-06. The expected text stops before the drawn number,
  // which depends on the seed.
  EXPECT_TRUE(absl::StartsWith(c.closest, "reg-0 (passed over by chance 1e-06: drew ")) << c.closest;
}

TEST(Draws, DelaysKeepToTheirDistributions) {
  using boxsim::DelaySpec;
  // Uniform: equal parts of the range draw about as often, also when a
  // bound has a fraction of a millisecond; both ends can be drawn.
  struct Uniform {
    double min, max;
  };
  // The three ranges put a fraction at neither end, at the lower end and at the upper end.
  // Rounding to whole milliseconds would skew the thirds of the last two.
  for (const Uniform& range : {Uniform{5, 8}, Uniform{0.5, 2}, Uniform{3.5, 5}}) {
    DelaySpec uniform{.kind = DelaySpec::Kind::kUniform, .min_ms = range.min, .max_ms = range.max};
    std::vector<int> thirds(3, 0);
    int64_t lowest = INT64_MAX, highest = 0;
    for (uint64_t call = 1; call <= 6000; ++call) {
      // The second argument is held at 0, so the spread measured here comes from the first draw
      // alone.
      const int64_t us = uniform.Delay(boxsim::Draw(1, call, 0), 0).count();
      ASSERT_TRUE(us >= range.min * 1000 && us <= range.max * 1000) << us;
      lowest = std::min(lowest, us);
      highest = std::max(highest, us);
      // Places the delay in the range from 0 to 1: for 5 to 8 ms, 6500 us gives 0.5 and so the
      // middle third. The upper end gives exactly 1, which would index a fourth third, hence the
      // min with 2 below.
      const double at = (us / 1000.0 - range.min) / (range.max - range.min);
      ++thirds[std::min(2, static_cast<int>(at * 3))];
    }
    // A third of 6000 draws is 2000, with a standard deviation near 37, so a margin of 200 is more
    // than five deviations.
    for (int third : thirds) EXPECT_NEAR(third, 2000, 200) << range.min << ".." << range.max;
    // With 6000 draws over at most 3000 us, some must land within 5 us of each end.
    EXPECT_LT(lowest - range.min * 1000, 5) << range.min;
    EXPECT_LT(range.max * 1000 - highest, 5) << range.max;
  }
  // The ends alone: a draw of 0 is min, the largest draw is max.
  DelaySpec edges{.kind = DelaySpec::Kind::kUniform, .min_ms = 0.5, .max_ms = 2};
  EXPECT_EQ(edges.Delay(0, 0).count(), 500);
  // Draws lie below 1, so the largest is the double just under it. Plain truncation could stop at
  // 1999 us; expecting 2000 keeps max itself reachable.
  EXPECT_EQ(edges.Delay(std::nextafter(1.0, 0.0), 0).count(), 2000);

  DelaySpec lognormal{
      .kind = DelaySpec::Kind::kLognormal, .median_ms = 100, .sigma = 2, .max_ms = 400};
  // The two counters check the shape from both sides: capped counts delays held at exactly max,
  // below counts those under the median.
  int capped = 0, below = 0;
  for (uint64_t call = 1; call <= 4000; ++call) {
    // One lognormal delay uses two draws of the same call, told apart by the last argument.
    const double u = boxsim::Draw(1, call, 0), v = boxsim::Draw(1, call, 1);
    ASSERT_TRUE(u >= 0 && u < 1);
    const int64_t l = lognormal.Delay(u, v).count();
    ASSERT_TRUE(l >= 0 && l <= 400000) << l;
    capped += l == 400000;
    below += l < 100000;
  }
  // The delay is 100 * exp(2z) ms, which passes 400 when z is more than 0.693. That is about 976
  // of 4000 calls, and the test asks for more than 720.
  EXPECT_GT(capped, 4000 * 0.18);  // P(z > ln 4 / 2) = 0.244
  // Half the delays fall below the median. The cap does not disturb this, since it lies at 400 ms,
  // above the median of 100.
  EXPECT_NEAR(below, 2000, 150);   // the median
}

// Microseconds go in and milliseconds come out, with no trailing zeros and no bare decimal point:
// 1250 gives 1.25 and 37000 gives 37.
TEST(Draws, TheJournalShowsADelayInMilliseconds) {
  using std::chrono::microseconds;
  EXPECT_EQ(boxsim::DelayText(microseconds(37000)), "37");
  EXPECT_EQ(boxsim::DelayText(microseconds(1250)), "1.25");
  EXPECT_EQ(boxsim::DelayText(microseconds(4)), "0.004");
  EXPECT_EQ(boxsim::DelayText(microseconds(0)), "0");
}

// A running box with `stubs`, dialled through the kit over plain TCP or the
// Unix socket with mutual TLS, and the journal's entries as they are done.
class FaultsBox : public KitBox {
 protected:
  // Tests call it in ASSERT_NO_FATAL_FAILURE: a box that does not start
  // ends the test.
  void Start(const std::string& stubs, const std::string& quotas = "[]") {
    boxsim::EmulatorOptions o;
    // A fixed seed makes the box's draws the same on every run.
    o.seed = 1;
    // Both arguments are pasted into the registry as they stand, so each must be a complete JSON
    // array. The users listed are the callers the tests use.
    StartBox(absl::StrCat(R"({"users": [{"uid": "alice"}, {"uid": "bob"}, {"uid": "carol"}],
                            "stubs": )", stubs, R"(, "quotas": )", quotas, "}"),
             std::move(o));
  }

  // The user asked for is always bob; only the caller changes. Stubs that should tell these calls
  // apart therefore match on the x-zdlapi-uid metadata, not on the request. The context is a
  // temporary that lives until the blocking call has returned.
  grpc::Status QueryUser(const char* caller, int seconds = 5) {
    common::UserID id;
    id.set_uid("bob");
    common::UserInfo info;
    return gw_->Users->QueryUserInfo(Ctx(caller, seconds).get(), id, &info);
  }
};

// Every TEST_P of this fixture runs once per transport. The parameter also becomes the end of the
// test's name, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, FaultsBox, ::testing::Values("unix", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

// The first stub has three replies and breaks after two, so the client must see "a", "b" and then
// UNAVAILABLE. The third reply and the stub's own ABORTED must not reach it.
TEST_P(FaultsBox, AStreamBreaksAfterItsRepliesAndSpacesThem) {
  ASSERT_NO_FATAL_FAILURE(Start(R"([{"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
             "match": {"id": "broken"}, "replies": [{"fileName": "a"}, {"fileName": "b"}, {}],
             "breakAfter": 2, "trailer": {"x-end": "1"},
             "error": {"code": "ABORTED", "message": "the stub's own end"}},
            {"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
             "replies": [{}, {}, {}], "messageDelayMs": 60}])"));
  common::TaskID broken;
  broken.set_id("broken");
  auto stream = sdk::OpenStream(*gw_->FileTransfer,
                                &sdk::common::FileTransferServiceClient::QueryTask, Ctx(), broken);
  EXPECT_EQ(stream->Recv()->file_name(), "a");
  EXPECT_EQ(stream->Recv()->file_name(), "b");
  absl::Status end = stream->Recv().status();
  EXPECT_EQ(end.code(), absl::StatusCode::kUnavailable) << end;
  // The code alone would not show where the status came from, so the message is checked too: a
  // break replaces the stub's configured error.
  EXPECT_FALSE(absl::StrContains(end.message(), "the stub's own end")) << end;

  common::TaskID slow;
  // Any id other than "broken" misses the first stub's match and falls to the second, which spaces
  // its replies.
  slow.set_id("slow");
  const auto start = std::chrono::steady_clock::now();
  auto spaced = sdk::OpenStream(*gw_->FileTransfer,
                                &sdk::common::FileTransferServiceClient::QueryTask, Ctx(), slow);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spaced->Recv().ok()) << i;
  EXPECT_TRUE(sdk::IsEndOfStream(spaced->Recv().status()));
  // Three replies 60 ms apart have two gaps between them, hence 120 ms. The check holds whether or
  // not there is also a wait before the first reply.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST_P(FaultsBox, QuotasPerCallerAndPerMethodAnswerWithRetryInfoAndQuotaFailure) {
  ASSERT_NO_FATAL_FAILURE(Start(
      absl::StrCat(R"([{"method": ")", kQueryUser, R"(", "metadata": {"x-zdlapi-uid": "bob"},
                        "quota": {"calls": 1, "perMs": 60000, "by": "method"}},
                       {"method": ")", kQueryUser, R"(",
                        "quota": {"calls": 2, "perMs": 60000, "by": "uid"}},
                       {"method": ")", kVersion, R"("}])"),
      // The registry's quota of a whole method.
      absl::StrCat(R"([{"method": ")", kVersion, R"(", "calls": 1, "perMs": 60000}])")));
  // The rows are one sequence, not separate cases: each call adds to counts left by the rows
  // before it, so moving one changes what later rows should expect. Alice uses her two calls and
  // is refused on the third, while carol starts from zero. Alice is then admitted once to the
  // version method, because its quota counts apart from the stub's.
  struct Case {
    const char* caller;
    absl::StatusCode code;
    // Left empty when the call should succeed.
    std::string subject;  // of the QuotaFailure
    bool version = false;  // VersionInfoService/Get, not QueryUserInfo
  } cases[] = {
      {"alice", absl::StatusCode::kOk, ""},
      {"alice", absl::StatusCode::kOk, ""},
      {"alice", absl::StatusCode::kResourceExhausted, "uid:alice"},
      {"carol", absl::StatusCode::kOk, ""},  // a caller of her own
      {"bob", absl::StatusCode::kOk, ""},
      {"bob", absl::StatusCode::kResourceExhausted, absl::StrCat("method:", kQueryUser)},
      {"alice", absl::StatusCode::kOk, "", true},
      {"alice", absl::StatusCode::kResourceExhausted, "uid:alice", true},
      {"bob", absl::StatusCode::kOk, "", true},  // by uid, the default
  };
  for (const Case& c : cases) {
    grpc::Status s;
    if (c.version) {
      cloud::zozurid::apis::sys::VersionInfo v;
      s = gw_->Version->Get(Ctx(c.caller).get(), {}, &v);
    } else {
      s = QueryUser(c.caller);
    }
    // The two sides are different enum types that share the same numbering, so they are compared
    // as integers.
    ASSERT_EQ(static_cast<int>(s.error_code()), static_cast<int>(c.code))
        << c.caller << ": " << s.error_message();
    if (c.subject.empty()) continue;
    std::optional<std::chrono::nanoseconds> retry = sdk::RetryDelay(s);
    ASSERT_TRUE(retry.has_value()) << c.caller;
    // The retry delay is what remains of the 60 s window, so it cannot exceed 60 s. The lower
    // limit of 50 s holds as long as the window opened less than 10 s ago.
    EXPECT_GT(*retry, std::chrono::seconds(50));
    EXPECT_LE(*retry, std::chrono::seconds(60));
    auto failure = sdk::ErrorDetail<google::rpc::QuotaFailure>(s);
    ASSERT_TRUE(failure.has_value()) << c.caller;
    ASSERT_EQ(failure->violations_size(), 1);
    // The subject tells the client what was counted: "uid:" and the caller when each caller has
    // its own count, "method:" and the full name when all callers share one.
    EXPECT_EQ(failure->violations(0).subject(), c.subject);
  }
}

// Follows one client through an outage: a call cut off in flight, a new call refused, then answers
// again from the same address. Alice's stub waits 5 s, which keeps her call open when the outage
// starts; bob's answers without delay.
TEST_P(FaultsBox, AnOutageRefusesTheKitThenTheSameAddressAnswersAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(absl::StrCat(R"([{"method": ")", kQueryUser, R"(", "metadata": {"x-zdlapi-uid": "alice"},
                          "delayMs": 5000},
                         {"method": ")", kQueryUser, R"("}])")));
  // A call in flight ends with UNAVAILABLE when the gateway goes down.
  std::thread outage([this] {
    // Gives the call on the main thread time to reach the gateway. Were the outage first, the call
    // would be refused as a new one and nothing would be in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(box_->gateway().Outage(std::chrono::milliseconds(1500)).ok());
  });
  const auto start = std::chrono::steady_clock::now();
  // The 10 s limit is longer than the stub's 5 s delay, so the call does not run out of time by
  // itself.
  grpc::Status in_flight = QueryUser("alice", 10);
  // Joined before the state is read, so Outage has returned by the time the checks below look for
  // it.
  outage.join();
  EXPECT_EQ(in_flight.error_code(), grpc::StatusCode::UNAVAILABLE) << in_flight.error_message();
  // Had the call waited for its stub it would have taken 5 s; ending within 2 s shows that the
  // outage cut it off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(box_->gateway().outage().has_value());
  EXPECT_TRUE(box_->gateway().outage()->active);
  // The box's snapshot has to agree with the gateway. Both are read while the 1500 ms outage
  // should still be running.
  EXPECT_TRUE(box_->state().snapshot().outage->active);

  // New calls are refused while it is down...
  EXPECT_EQ(QueryUser("bob", 1).error_code(), grpc::StatusCode::UNAVAILABLE);
  // ...and the same client gets answers again after it, at the same address.
  grpc::Status again;
  // The first calls may still fail, both during the rest of the outage and after it, while the
  // channel waits to reconnect. The loop retries with pauses of 100 ms and stops at the first
  // answer.
  for (int i = 0; i < 100; ++i) {
    again = QueryUser("bob", 1);
    if (again.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(again.ok()) << again.error_message();
  // An answer any earlier would mean the gateway came back before its 1500 ms were over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The snapshot keeps the last outage after it is over, marked inactive and with its end set,
  // instead of dropping it.
  auto last = box_->state().snapshot().outage;
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->active);
  EXPECT_TRUE(last->ended.has_value());

  // Another outage, ended early; and one that the box's end cuts short.
  ASSERT_TRUE(box_->gateway().Outage(std::chrono::minutes(1)).ok());
  EXPECT_EQ(QueryUser("bob", 1).error_code(), grpc::StatusCode::UNAVAILABLE);
  box_->gateway().EndOutage();
  // The call is made in the loop's condition, so the body only sleeps after a failure and the last
  // status stays in again.
  for (int i = 0; i < 100 && !(again = QueryUser("bob", 1)).ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(again.ok()) << again.error_message();
  ASSERT_TRUE(box_->gateway().Outage(std::chrono::minutes(1)).ok());
  const auto stop = std::chrono::steady_clock::now();
  // Destroys the box with nearly a minute of outage left. Finishing within 5 s shows that the
  // destructor ends the outage and does not wait it out.
  box_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(5));
}

// No other program can take the gateway's port while an outage holds it;
// a gateway that cannot serve again at the end (its socket's folder gone)
// stays down and says why, and serves once it can.
TEST_P(FaultsBox, AnOutageKeepsTheGatewaysPortAndSaysWhyItCannotServeAgain) {
  if (!Tcp()) GTEST_SKIP() << "the box serves both transports either way";
  ASSERT_NO_FATAL_FAILURE(Start(absl::StrCat(R"([{"method": ")", kQueryUser, R"("}])")));
  const std::string tcp = box_->gateway().tcp_address();
  ASSERT_TRUE(box_->gateway().Outage(std::chrono::minutes(1)).ok());
  // Another program, binding as servers do.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is what follows the last colon of the address, turned into network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(tcp.substr(tcp.rfind(':') + 1))));
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // With this option, remains of closed connections on the port do not make bind fail, so a
  // failure points to a socket that still holds it.
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Both steps must succeed to count as taken. On Linux, bind alone can succeed beside another
  // socket that has the same option and is not listening; listen shows whether the port can really
  // be used.
  const bool taken = bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     listen(other, 8) == 0;
  // Closed before the outage is ended, so that this socket cannot be what keeps the gateway from
  // serving again.
  close(other);
  EXPECT_FALSE(taken) << "another program took " << tcp << " during the outage";

  // The Unix socket's folder becomes a file: the gateway cannot serve again.
  const std::filesystem::path sys = dir_ / "sys";
  std::filesystem::remove_all(sys);
  // The temporary stream writes and closes the file within this statement, so the obstacle is in
  // place before EndOutage is called.
  std::ofstream(sys) << "in the way";
  box_->gateway().EndOutage();
  std::optional<boxsim::OutageState> down;
  // The failure is awaited by polling the snapshot for up to about 2 s, since the error may appear
  // there only after EndOutage has returned.
  for (int i = 0; i < 200; ++i) {
    down = box_->state().snapshot().outage;
    if (down && !down->error.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(down.has_value());
  // A failed attempt to serve again does not count as the end: the outage stays active, has no end
  // time and carries the reason.
  EXPECT_TRUE(down->active);
  EXPECT_FALSE(down->ended.has_value());
  EXPECT_TRUE(absl::StartsWith(down->error, "the gateway cannot serve again: cannot listen on "))
      << down->error;
  EXPECT_EQ(box_->gateway().InProcessChannel(), nullptr);

  // The folder back, it serves again at once when asked.
  std::filesystem::remove(sys);
  std::filesystem::create_directories(sys);
  // The same call that ended the outage also asks for another attempt when the last one failed.
  box_->gateway().EndOutage();
  grpc::Status again;
  for (int i = 0; i < 100 && !(again = QueryUser("bob", 1)).ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again.ok()) << again.error_message();
  auto last = box_->state().snapshot().outage;
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->active);
  EXPECT_TRUE(last->ended.has_value());
  // Success clears the earlier reason, so an ended outage does not go on showing an error.
  EXPECT_TRUE(last->error.empty()) << last->error;
}

}  // namespace
