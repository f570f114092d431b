// Tests of the test library: boxes opened and closed, typed stubs and
// journal, verification and what a test forgot, and the emulator that the
// library starts (and that goes with a program that dies).  The program runs
// both with ZOZURID_BOXSIM_CONSOLE set (inside an emulator) and without (it
// starts one through $ZOZURID_BOXSIM).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "common/filetrans.pb.h"
#include "common/users.pb.h"
#include "google/protobuf/empty.pb.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "sys/version.pb.h"
#include "zozurid/boxsim/testing.h"
#include "zozurid/boxsim/testing_gtest.h"
#include "zozurid/sdk/gateway.h"

namespace zozurid::boxsim {
namespace {

namespace common = cloud::zozurid::apis::common;
namespace sys = cloud::zozurid::apis::sys;
using namespace std::chrono_literals;

// The full name, as stubs take it and the journal records it. Waits and listings below also take a
// part of it, such as "QueryUserInfo".
constexpr char kQueryUserInfo[] = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";
constexpr char kVersionGet[] = "cloud.zozurid.apis.sys.VersionInfoService/Get";

// A function that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and null
// comes back. Callers follow with ASSERT_TRUE on the box before they use it.
std::unique_ptr<TestBox> MustOpen(const std::string& registry = "") {
  absl::StatusOr<std::unique_ptr<TestBox>> box = TestBox::Open(registry);
  EXPECT_TRUE(box.ok()) << box.status();
  return box.ok() ? *std::move(box) : nullptr;
}

// Whether something listens at HOST:PORT.
bool Listens(const std::string& address) {
  std::vector<std::string> parts = absl::StrSplit(address, ':');
  int port = 0;
  if (parts.size() != 2 || !absl::SimpleAtoi(parts[1], &port)) return false;
  // Close-on-exec keeps the socket out of programs started by a fork and exec at the same moment.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, parts[0].c_str(), &a.sin_addr);
  // A completed connect is proof enough of a listener; nothing is sent. On loopback a port without
  // one refuses at once, so polling with this is quick.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Turns a span into a fixed point in time. Take a new one for each call: a stored deadline keeps
// running out while other work is done.
zozurid::sdk::Deadline In(std::chrono::milliseconds t) {
  return std::chrono::steady_clock::now() + t;
}

// The kit dialled at `box`, as an application does.
std::unique_ptr<zozurid::sdk::APIGateway> Dial(const TestBox& box) {
  // NewAPIGateway below is given no address, so the process has to be pointed at the box first.
  // The setting belongs to the process: dialling a second box redirects whatever is dialled later.
  box.SetProcessGateway();
  absl::StatusOr<std::unique_ptr<zozurid::sdk::APIGateway>> gw =
      zozurid::sdk::NewAPIGateway(In(5s));
  EXPECT_TRUE(gw.ok()) << gw.status();
  return gw.ok() ? *std::move(gw) : nullptr;
}

// `about` goes into the request and `caller` into the metadata, so a test can tell a condition on
// the field uid from one on the calling user. `info` is meaningful only when the status is OK.
grpc::Status QueryUserInfo(zozurid::sdk::APIGateway& gw, const std::string& about,
                           const std::string& caller, common::UserInfo* info) {
  common::UserID request;
  request.set_uid(about);
  // A ClientContext serves one call, hence a new one here each time.
  grpc::ClientContext context;
  context.set_deadline(In(5s));
  // The same key that Method::Uid puts its condition on.
  context.AddMetadata("x-zdlapi-uid", caller);
  return gw.Users->QueryUserInfo(&context, request, info);
}

TEST(TestBoxTest, BoxesAreFreshAndCloseWithTheirOwner) {
  // Two boxes open side by side must differ in id and in gateway address, so that calls to one
  // cannot reach the other.
  std::unique_ptr<TestBox> a = MustOpen(), b = MustOpen();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id());
  EXPECT_NE(a->gateway(), b->gateway());
  ASSERT_TRUE(a->Stub(Method(kVersionGet).ReplyJson(R"({"version": "1.0"})")).ok());
  // b sees none of a's stubs.
  EXPECT_TRUE(b->Forgotten().ok()) << b->Forgotten();
  // The stub added to `a` has answered no call, which is what Forgotten reports. That `b` reports
  // nothing shows that the stub stayed in its own box.
  EXPECT_FALSE(a->Forgotten().ok());

  std::vector<std::string> env = a->Environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "VUZUZI_API_GATEWAY_ADDRESS=" + a->gateway()),
            env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "ZOZURID_BOXSIM_CONSOLE=" + a->console()),
            env.end());

  // Copied, since the box that holds it is destroyed before the address is tried again.
  std::string gateway = a->gateway();
  ASSERT_TRUE(Listens(gateway));
  // Destroying the owner closes the box. The next check does not poll, so the gateway must be gone
  // by the time the destructor returns.
  a.reset();
  EXPECT_FALSE(Listens(gateway)) << "the closed box's gateway still listens";
  EXPECT_TRUE(Listens(b->gateway()));
}

TEST(TestBoxTest, OpenRefusesABadRegistryWithTheEmulatorsMessage) {
  // The JSON itself is well formed; a user's device makes it unacceptable. The message has to lead
  // to the place, starting with the step that failed (open a box), then the part (registry) and
  // the element (users[0]).
  absl::StatusOr<std::unique_ptr<TestBox>> box =
      TestBox::Open(R"({"users": [{"uid": "alice", "devices": [{"id": "tv", "online": 3}]}]})");
  ASSERT_EQ(box.status().code(), absl::StatusCode::kInvalidArgument) << box.status();
  EXPECT_TRUE(absl::StrContains(box.status().message(), "open a box: registry: users[0]"))
      << box.status();
}

// A stub of higher priority answers before one added after it.
TEST(TestBoxTest, AStubOfHigherPriorityWinsOverOneAddedLater) {
  std::unique_ptr<TestBox> box = MustOpen();
  ASSERT_TRUE(box);
  std::unique_ptr<zozurid::sdk::APIGateway> gw = Dial(*box);
  ASSERT_TRUE(gw);
  // Among equals the stub added last goes first, so without Priority(1) the reply "Ally" below
  // would win. Getting the error shows that priority is weighed before age.
  absl::StatusOr<std::string> first = box->Stub(
      Method(kQueryUserInfo).Priority(1).Error(absl::StatusCode::kUnavailable, "database busy"));
  ASSERT_TRUE(first.ok()) << first.status();
  common::UserInfo ally;
  ally.set_nickname("Ally");
  ASSERT_TRUE(box->Stub(Method(kQueryUserInfo).Reply(ally)).ok());
  common::UserInfo info;
  grpc::Status s = QueryUserInfo(*gw, "alice", "alice", &info);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  // The client can have its reply before the journal has the call, so the test waits for one
  // instead of reading the journal straight away.
  absl::StatusOr<std::vector<Call>> calls = box->WaitForCalls(1, "QueryUserInfo");
  ASSERT_TRUE(calls.ok()) << calls.status();
  // Stub returns the new stub's id, and the journal records the id of the stub that answered.
  EXPECT_EQ((*calls)[0].stub, *first);
}

// A box opened with a seed draws as another box of that seed does; every
// failure names the box and its seed, and ZOZURID_BOXSIM_SEED fixes the
// seed of boxes opened without one.
TEST(TestBoxTest, ASeedReplaysTheDrawsAndFailuresNameIt) {
  // Writes 32 draws as a text of 1s and 0s: 1 where the stub answered, 0 where the chance passed
  // it over and the box gave another version. Such a miss is still an OK call, so the status
  // cannot tell the two apart.
  auto draws = [](TestBox& box) {
    std::string out;
    EXPECT_TRUE(box.AddStubs(R"([{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get",
                                  "chance": 0.5, "reply": {"version": "stub"}}])")
                    .ok());
    std::unique_ptr<zozurid::sdk::APIGateway> gw = Dial(box);
    // After a failed dial `gw` is null and the loop does not run; Dial has already recorded the
    // failure.
    for (int i = 0; gw && i < 32; ++i) {
      grpc::ClientContext context;
      context.set_deadline(In(5s));
      sys::VersionInfo version;
      EXPECT_TRUE(gw->Version->Get(&context, {}, &version).ok());
      out += version.version() == "stub" ? '1' : '0';
    }
    return out;
  };
  // Both boxes get the same stub and the same number of calls, one after another, so that equal
  // seeds can yield equal sequences.
  absl::StatusOr<std::unique_ptr<TestBox>> a = TestBox::Open("", 42), b = TestBox::Open("", 42);
  ASSERT_TRUE(a.ok() && b.ok()) << a.status() << b.status();
  EXPECT_EQ((*a)->seed(), 42u);
  const std::string first = draws(**a);
  // Both digits must occur, or the comparison of the two boxes would prove nothing: a chance that
  // was ignored would give 32 equal digits each time. With fair draws that has odds of 2 in 2^32,
  // and the fixed seed makes the outcome the same on every run.
  EXPECT_NE(first.find('0'), std::string::npos);
  EXPECT_NE(first.find('1'), std::string::npos);
  EXPECT_EQ(draws(**b), first);

  // The box has had 32 calls, so 100 cannot hold. The zero duration asks for the verdict at once,
  // and the failure is wanted for its ending, which tells how to repeat the run.
  absl::Status miss = (*a)->Verify(Method(kVersionGet), Exactly(100), absl::ZeroDuration());
  EXPECT_TRUE(absl::StrContains(
      miss.message(),
      absl::StrCat("(box ", (*a)->id(), ", seed 42; run again with ZOZURID_BOXSIM_SEED=42)")))
      << miss;

  setenv("ZOZURID_BOXSIM_SEED", "7", 1);
  absl::StatusOr<std::unique_ptr<TestBox>> fixed = TestBox::Open();
  // A seed that is no number must make Open fail, not fall back to some other seed. The variable
  // is read when a box opens, so it can change between two calls.
  setenv("ZOZURID_BOXSIM_SEED", "seven", 1);
  absl::StatusOr<std::unique_ptr<TestBox>> bad = TestBox::Open();
  // Cleared before the assertions: an ASSERT that returns early would otherwise leave "seven" set,
  // and later tests in this process could not open a box.
  unsetenv("ZOZURID_BOXSIM_SEED");
  ASSERT_TRUE(fixed.ok()) << fixed.status();
  EXPECT_EQ((*fixed)->seed(), 7u);
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument) << bad.status();
}

// A verification or a wait that cannot hold fails fast once the box is
// quiet; one given a time waits it out.
TEST(TestBoxTest, FailuresComeWithinASecondOfAQuietBox) {
  std::unique_ptr<TestBox> box = MustOpen();
  ASSERT_TRUE(box);
  // Runs `f`, which must return an absl::Status, and pairs the result with the time it took. The
  // steady clock keeps changes of the system's time out of the measurement.
  auto timed = [](auto f) {
    const auto start = std::chrono::steady_clock::now();
    absl::Status s = f();
    return std::pair{s, std::chrono::steady_clock::now() - start};
  };
  // No call is ever made here. Without a time of its own, Verify gives up once the box has been
  // quiet for 250 ms, and the limit of 3 s leaves room for a slow machine.
  auto [verify, verify_took] = timed([&] { return box->Verify(Method(kVersionGet), Exactly(1)); });
  EXPECT_EQ(verify.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(absl::StrContains(verify.message(), "by the time the box was quiet for 250 ms"))
      << verify;
  EXPECT_LT(verify_took, 3s);  // not the minute a busy box may take
  // The same quick end for a wait, but with another code: running out of calls is
  // kDeadlineExceeded here, where a failed Verify is kFailedPrecondition.
  auto [wait, wait_took] = timed([&] { return box->WaitForCalls(1).status(); });
  EXPECT_EQ(wait.code(), absl::StatusCode::kDeadlineExceeded) << wait;
  EXPECT_LT(wait_took, 3s);
  // A time given explicitly turns the early end off. The box is quiet from the start, yet the
  // answer may not come before the 1200 ms are over, hence a lower bound this time.
  auto [given, given_took] = timed(
      [&] { return box->Verify(Method(kVersionGet), Exactly(1), absl::Milliseconds(1200)); });
  EXPECT_EQ(given.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_GE(given_took, 1200ms);
}

// Scenario states, held streams and outages through typed calls alone.
TEST(TestBoxTest, ScenariosHeldStreamsAndOutagesAreTyped) {
  std::unique_ptr<TestBox> box = MustOpen();
  ASSERT_TRUE(box);
  std::unique_ptr<zozurid::sdk::APIGateway> gw = Dial(*box);
  ASSERT_TRUE(gw);
  const std::string query = "cloud.zozurid.apis.common.FileTransferService/QueryTask";
  // The stub applies while the scenario "upload" is in the state "Queued". Naming the scenario in
  // a stub is enough to create it, in the state "Started"; a name that no stub mentions is
  // kNotFound.
  ASSERT_TRUE(box->Stub(Method(query).Scenario("upload", "Queued").Hold()).ok());
  EXPECT_EQ(*box->ScenarioState("upload"), "Started");
  EXPECT_EQ(box->ScenarioState("nothing").status().code(), absl::StatusCode::kNotFound);
  // Must come before the stream is opened. In the state "Started" the stub would not match, and no
  // held stream would turn up for WaitForHeld.
  absl::Status set = box->SetScenarioState("upload", "Queued");
  ASSERT_TRUE(set.ok()) << set;
  EXPECT_EQ(*box->ScenarioState("upload"), "Queued");

  // The stream stays open for the test to write to and end.
  std::vector<std::string> got;
  grpc::Status ended;
  // Read blocks until the test writes or ends the stream, so reading needs a thread of its own. It
  // fills `got` and `ended`, which the test must leave alone until after the join.
  std::thread reader([&] {
    grpc::ClientContext context;
    context.set_deadline(In(10s));
    common::TaskID id;
    id.set_id("t1");
    std::unique_ptr<grpc::ClientReaderInterface<common::Task>> stream =
        gw->FileTransfer->QueryTask(&context, id);
    // Read returns false once the stream has ended; Finish then tells with what status.
    for (common::Task task; stream->Read(&task);) got.push_back(task.file_name());
    ended = stream->Finish();
  });
  // Waits until the stream has arrived and is held. The id of the call is what Write and End need
  // to address it.
  absl::StatusOr<Call> held = box->WaitForHeld("QueryTask");
  ASSERT_TRUE(held.ok()) << held.status();
  common::Task task;
  task.set_file_name("a.txt");
  EXPECT_TRUE(box->Write(held->id, task).ok());
  // End can close the stream with an error after messages have been delivered: the reader still
  // gets "a.txt" first and then ABORTED.
  EXPECT_TRUE(box->End(held->id, absl::AbortedError("queue closed")).ok());
  // After the join, the thread's writes to `got` and `ended` are visible here without a lock.
  reader.join();
  EXPECT_EQ(got, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::ABORTED) << ended.error_message();
  // A stream ends once. The second End must report that, rather than succeed without effect.
  absl::Status again = box->End(held->id);
  EXPECT_TRUE(absl::StrContains(again.message(), "has ended")) << again;

  // An outage fails the kit's calls, and ends when the test says; the
  // default keeps the connection, which answers again at once.
  auto version_code = [&] {
    grpc::ClientContext context;
    context.set_deadline(In(2s));
    sys::VersionInfo version;
    return gw->Version->Get(&context, {}, &version).error_code();
  };
  // With this stub in place, OK means that the box is answering again and UNAVAILABLE can be put
  // down to the outage.
  ASSERT_TRUE(box->Stub(Method(kVersionGet).ReplyJson(R"({"version": "1"})")).ok());
  // Thirty seconds is far longer than the test needs; EndOutage below cuts it short.
  ASSERT_TRUE(box->Outage(absl::Seconds(30)).ok());
  EXPECT_EQ(version_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(box->EndOutage().ok());
  const auto outage_over = std::chrono::steady_clock::now();
  grpc::StatusCode after = version_code();
  // Tries again up to 100 times, 10 ms apart, so that a short lag after EndOutage is no failure by
  // itself. The total is held to 500 ms further down.
  for (int i = 0; i < 100 && after != grpc::StatusCode::OK; ++i) {
    std::this_thread::sleep_for(10ms);
    after = version_code();
  }
  EXPECT_EQ(after, grpc::StatusCode::OK);
  absl::StatusOr<std::vector<Call>> versions = box->Calls("VersionInfoService");
  ASSERT_TRUE(versions.ok()) << versions.status();
  // Calls refused by the outage would show here with a code other than OK.
  for (const Call& c : *versions) EXPECT_EQ(c.code, absl::StatusCode::kOk);  // none journaled
  // Sooner than gRPC's first reconnect backoff (1 s less 20 % jitter).
  EXPECT_LT(std::chrono::steady_clock::now() - outage_over, 500ms);
  // The other kind of outage refuses connections too. Recovery is not timed after this one, as a
  // lost connection brings in gRPC's backoff before it dials again.
  ASSERT_TRUE(box->Outage(absl::Seconds(30), TestBox::OutageKind::kRefuseConnections).ok());
  EXPECT_EQ(version_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(box->EndOutage().ok());
  // Taken at the end, the export must still hold the stub that the scenario came from.
  absl::StatusOr<std::string> exported = box->Export();
  ASSERT_TRUE(exported.ok()) << exported.status();
  EXPECT_TRUE(absl::StrContains(*exported, R"("scenario":"upload")")) << *exported;
}

// Conditions beyond equality, typed, in a stub and in a verification.
TEST(TestBoxTest, ConditionsChooseTheStubAndVerifyTheCalls) {
  std::unique_ptr<TestBox> box = MustOpen();
  ASSERT_TRUE(box);
  std::unique_ptr<zozurid::sdk::APIGateway> gw = Dial(*box);
  ASSERT_TRUE(gw);
  common::UserInfo guest;
  guest.set_nickname("Guest");
  // Both conditions have to hold. "guest-1" asked for by bob satisfies them; "guest-2" asked for
  // by alice meets the one on the field and fails the one on the caller.
  ASSERT_TRUE(box->Stub(Method(kQueryUserInfo)
                            .Field("uid", StartsWith("guest-"))
                            .Uid(Not("alice"))
                            .Reply(guest))
                  .ok());
  common::UserInfo info;
  ASSERT_TRUE(QueryUserInfo(*gw, "guest-1", "bob", &info).ok());
  EXPECT_EQ(info.nickname(), "Guest");
  // Without this, a second call that failed could leave the first "Guest" in `info`, and the check
  // below would blame the stub.
  info.Clear();
  (void)QueryUserInfo(*gw, "guest-2", "alice", &info);
  EXPECT_NE(info.nickname(), "Guest");  // the caller is alice: the box's own answer

  // Verify counts calls by its own pattern, whichever stub or service answered them: guest-1 and
  // guest-2 make two.
  EXPECT_TRUE(box->Verify(Method(kQueryUserInfo).Field("uid", MatchesRegex("guest-[0-9]+")),
                          Exactly(2))
                  .ok());
  // Of the two callers, bob and alice, only bob is in the list, hence one.
  EXPECT_TRUE(box->Verify(Method(kQueryUserInfo).Uid(AnyOf({"bob", "carol"})), Exactly(1)).ok());
  // Neither uid ends in "-3". The message has to say which condition failed and on what value,
  // here for the call about guest-1.
  absl::Status miss = box->Verify(Method(kQueryUserInfo).Field("uid", EndsWith("-3")),
                                  AtLeast(1), absl::ZeroDuration());
  EXPECT_EQ(miss.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(absl::StrContains(miss.message(),
                                R"(match.uid: "guest-1" does not match $endsWith "-3")"))
      << miss;
  // An operator that does not suit the field's type is a mistake in the pattern, not a lack of
  // calls, so the code differs from that of a miss.
  absl::Status bad = box->Verify(Method(kQueryUserInfo).Field("uid", Gt(3)));
  EXPECT_EQ(bad.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StrContains(bad.message(), "$gt applies to numbers")) << bad;
}

TEST(TestBoxTest, TypedStubsAnswerAndTheJournalReadsBackAsMessages) {
  std::unique_ptr<TestBox> box = MustOpen();
  ASSERT_TRUE(box);
  std::unique_ptr<zozurid::sdk::APIGateway> gw = Dial(*box);
  ASSERT_TRUE(gw);
  common::UserID alice;
  alice.set_uid("alice");
  common::UserInfo ally;
  ally.set_uid("alice");
  ally.set_nickname("Ally");
  // Once for alice on her own behalf, then an error for anyone: each stub
  // added goes before those there are.
  absl::StatusOr<std::string> second =
      box->Stub(Method(kQueryUserInfo).Error(absl::StatusCode::kUnavailable, "database busy"));
  ASSERT_TRUE(second.ok()) << second.status();
  absl::StatusOr<std::string> first =
      box->Stub(Method(kQueryUserInfo).Match(alice).Uid("alice").Times(1).Reply(ally));
  ASSERT_TRUE(first.ok()) << first.status();

  // One call with its expected outcome. Rows run in order against the same box, and their order
  // matters: the first uses up the stub that Times(1) limits.
  struct Case {
    const char* about;
    const char* caller;
    grpc::StatusCode code;
    const char* nickname_or_message;
    std::string stub;
  };
  // Row one meets the stub for alice. Row two is the same call, but that stub is spent, so the
  // error answers. Row three is about bob, whom the first stub would not match in any case.
  const Case cases[] = {
      {"alice", "alice", grpc::StatusCode::OK, "Ally", *first},
      {"alice", "alice", grpc::StatusCode::UNAVAILABLE, "database busy", *second},  // times 1
      {"bob", "bob", grpc::StatusCode::UNAVAILABLE, "database busy", *second},
  };
  for (const Case& c : cases) {
    common::UserInfo info;
    grpc::Status s = QueryUserInfo(*gw, c.about, c.caller, &info);
    EXPECT_EQ(s.error_code(), c.code) << c.about << ": " << s.error_message();
    // One check for both outcomes: the nickname of a successful call, or else the message of the
    // error.
    EXPECT_EQ(s.ok() ? info.nickname() : s.error_message(), c.nickname_or_message);
  }

  absl::StatusOr<std::vector<Call>> calls = box->WaitForCalls(3, "QueryUserInfo");
  ASSERT_TRUE(calls.ok()) << calls.status();
  ASSERT_EQ(calls->size(), 3u);
  // The calls were made one after another, so entry i of the journal belongs to row i of the
  // table.
  for (size_t i = 0; i < 3; ++i) {
    const Call& call = (*calls)[i];
    SCOPED_TRACE(call.id);
    EXPECT_EQ(call.method, kQueryUserInfo);
    EXPECT_EQ(call.uid, cases[i].caller);
    // absl and gRPC number the status codes alike but use different enum types, so they are
    // compared as integers.
    EXPECT_EQ(static_cast<int>(call.code), static_cast<int>(cases[i].code));
    EXPECT_EQ(call.stub, cases[i].stub);
    // The journal's request is read back as the typed message that was sent; a wrong type would
    // come back as a status.
    absl::StatusOr<common::UserID> request = call.request_as<common::UserID>();
    ASSERT_TRUE(request.ok()) << request.status();
    EXPECT_EQ(request->uid(), cases[i].about);
  }
  absl::StatusOr<common::UserInfo> reply = (*calls)[0].reply_as<common::UserInfo>();
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->nickname(), "Ally");
  // The second call ended in an error, so it has no reply to read. That is kNotFound, distinct
  // from a reply that does not parse.
  EXPECT_EQ((*calls)[1].reply_as<common::UserInfo>().status().code(),
            absl::StatusCode::kNotFound);
  // A reply read as the wrong type says so.
  EXPECT_FALSE((*calls)[0].reply_as<sys::VersionInfo>().ok());

  // Fewer calls than waited for: how many there were.
  absl::StatusOr<std::vector<Call>> more = box->WaitForCalls(4, "QueryUserInfo", absl::Milliseconds(300));
  // Three calls were made and none is on its way, so the wait for a fourth has to run out.
  EXPECT_EQ(more.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(absl::StrContains(more.status().message(), "expected 4 call(s) of QueryUserInfo"))
      << more.status();

  // A stub that the emulator refuses: its message, nothing added.
  absl::StatusOr<std::string> bad = box->Stub(Method(kVersionGet).ReplyJson(R"({"versionz": 1})"));
  // The field "versionz" does not exist in the reply's type. It is found when the stub is added,
  // not at the first call, and the message gives the path to it.
  EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StrContains(bad.status().message(), "add stubs: stubs[0].reply: no field"))
      << bad.status();
}

TEST(TestBoxTest, VerifySaysWhatWasExpectedWhatHappenedAndTheClosestCalls) {
  std::unique_ptr<TestBox> box = MustOpen();
  ASSERT_TRUE(box);
  std::unique_ptr<zozurid::sdk::APIGateway> gw = Dial(*box);
  ASSERT_TRUE(gw);
  // The same kind of stub given as JSON text. It has no conditions, so it answers whoever calls.
  ASSERT_TRUE(box->AddStubs(R"([{"method": ")" + std::string(kQueryUserInfo) +
                            R"(", "reply": {"nickname": "N"}}])")
                  .ok());
  common::UserInfo info;
  ASSERT_TRUE(QueryUserInfo(*gw, "bob", "bob", &info).ok());
  ASSERT_TRUE(QueryUserInfo(*gw, "carol", "carol", &info).ok());
  // Both calls must be in the journal before the table runs, because its rows verify with a zero
  // duration and would not wait for them. Call 1 is bob's and call 2 carol's.
  ASSERT_TRUE(box->WaitForCalls(2).ok());

  common::UserID alice, bob;
  alice.set_uid("alice");
  bob.set_uid("bob");
  struct Case {
    const char* what;
    Method calls;
    CallCount count;
    absl::StatusCode code;
    std::vector<std::string> message;  // each must be in the status's message
  };
  // No call is about alice, so the second row expects at least 1 and gets 0 of 2. It lists both as
  // closest, with the field that differs. The third counts both calls against a limit of 1. The
  // fourth names a field that the request lacks, which is an invalid pattern and not a miss.
  const Case cases[] = {
      {"holds", Method(kQueryUserInfo).Match(bob).Uid("bob"), Exactly(1), absl::StatusCode::kOk, {}},
      {"none matched", Method(kQueryUserInfo).Match(alice), AtLeast(1),
       absl::StatusCode::kFailedPrecondition,
       {"verify: expected at least 1 call of " + std::string(kQueryUserInfo),
        "got 0 (2 calls of the method did not match)",
        "\n  closest: call 2 (uid \"carol\", request {\"uid\":\"carol\"}): match.uid is \"alice\", "
        "the request has \"carol\"",
        "\n  closest: call 1 (uid \"bob\""}},
      {"too many", Method(kQueryUserInfo), AtMost(1), absl::StatusCode::kFailedPrecondition,
       {"at most 1 call", "got 2"}},
      {"a bad pattern", Method(kQueryUserInfo).MatchJson(R"({"uidd": "x"})"), AtLeast(1),
       absl::StatusCode::kInvalidArgument, {"verify: match: no field \"uidd\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    absl::Status s = box->Verify(c.calls, c.count, absl::ZeroDuration());
    EXPECT_EQ(s.code(), c.code) << s;
    // The parts are looked for one at a time, so a failure shows which piece is missing, and text
    // between the parts may change.
    for (const std::string& part : c.message) {
      EXPECT_TRUE(absl::StrContains(s.message(), part)) << "want \"" << part << "\" in:\n" << s;
    }
  }

  // The calls came in this order, bob and then carol, so the sequence holds.
  EXPECT_TRUE(box->VerifySequence({Method(kQueryUserInfo).Uid("bob"),
                                   Method(kQueryUserInfo).Uid("carol")})
                  .ok());
  // Reversed, carol matches call 2 as sequence[0], but no call of bob's follows it. The failure is
  // therefore reported at sequence[1].
  absl::Status s = box->VerifySequence(
      {Method(kQueryUserInfo).Uid("carol"), Method(kQueryUserInfo).Uid("bob")},
      absl::ZeroDuration());
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(absl::StrContains(s.message(), "expected sequence[1]")) << s;

  // A call whose reply the client has may still be finishing in the box:
  // verified at once, round after round, it counts all the same.
  for (int round = 1; round <= 50; ++round) {
    ASSERT_TRUE(QueryUserInfo(*gw, "bob", "bob", &info).ok());
    // Bob had made one call before the loop, so round 1 expects 2 and round 50 expects 51. There
    // is no wait in between on purpose: Verify itself has to take in a call that is still
    // finishing.
    absl::Status counted = box->Verify(Method(kQueryUserInfo).Uid("bob"), Exactly(round + 1));
    ASSERT_TRUE(counted.ok()) << "round " << round << ": " << counted;
  }

  // Waiting: a call made meanwhile counts.
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    common::UserInfo i;
    QueryUserInfo(*gw, "alice", "alice", &i);
  });
  EXPECT_TRUE(box->Verify(Method(kQueryUserInfo).Match(alice), Exactly(1), absl::Seconds(5)).ok());
  late.join();
}

// Forgotten looks both ways, at calls that nothing answered and at stubs that answered nothing.
// The test produces one of each and checks how they are explained.
TEST(TestBoxTest, ForgottenNamesUnansweredCallsAndUnusedStubs) {
  // A box of its own registry, without stubs.
  std::unique_ptr<TestBox> box = MustOpen(R"({"users": [{"uid": "alice"}]})");
  ASSERT_TRUE(box);
  std::unique_ptr<zozurid::sdk::APIGateway> gw = Dial(*box);
  ASSERT_TRUE(gw);
  // The user service answers from the registry without a stub: only the
  // version goes unanswered.
  absl::StatusOr<std::string> unused =
      box->Stub(Method(kQueryUserInfo).Uid("bob").ReplyJson("{}"));
  ASSERT_TRUE(unused.ok());
  common::UserInfo info;
  // Call 1 is answered from the registry. The stub added above wants the caller bob, so alice
  // passes it by and it stays unused.
  EXPECT_TRUE(QueryUserInfo(*gw, "alice", "alice", &info).ok());
  sys::VersionInfo version;
  grpc::ClientContext context;
  context.set_deadline(In(5s));
  context.AddMetadata("x-zdlapi-uid", "alice");
  // Call 2 has neither a stub nor an entry in the registry behind it, and fails as UNIMPLEMENTED.
  EXPECT_EQ(gw->Version->Get(&context, {}, &version).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  ASSERT_TRUE(box->WaitForCalls(2).ok());

  absl::Status s = box->Forgotten();
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(absl::StrContains(s.message(), "nothing answered call 2 of " +
                                                 std::string(kVersionGet) +
                                                 " (uid \"alice\"): UNIMPLEMENTED"))
      << s;
  // The method's name alone would not do here, since the report names it for the unused stub. With
  // " (uid" after it, the text would be that of an unanswered call.
  EXPECT_FALSE(absl::StrContains(s.message(), std::string(kQueryUserInfo) + " (uid")) << s;
  // The unused stub says why, and which answer the closest call got.
  EXPECT_TRUE(absl::StrContains(
      s.message(),
      absl::StrCat("stub ", *unused, " of ", kQueryUserInfo, " answered no call\n    closest: "
                   "call 1 (uid \"alice\", request {\"uid\":\"alice\"}), answered by the box's "
                   "built-in service: metadata x-zdlapi-uid is \"bob\", the call has \"alice\"")))
      << s;
  // A stub whose method had no call says so.
  const std::string subvol = "cloud.zozurid.apis.sys.BtrfsUtil/SubvolInfo";
  absl::StatusOr<std::string> idle = box->Stub(Method(subvol));
  ASSERT_TRUE(idle.ok()) << idle.status();
  // Asked again with the new stub in place. Nothing has called its method, so there is no closest
  // call to compare and the report has to say that instead.
  s = box->Forgotten();
  EXPECT_TRUE(absl::StrContains(s.message(), absl::StrCat("stub ", *idle, " of ", subvol,
                                                          " answered no call: the journal holds "
                                                          "no call of its method")))
      << s;
  // Reset drops the stubs and the journal, so nothing is left to have been forgotten.
  ASSERT_TRUE(box->Reset().ok());
  EXPECT_TRUE(box->Forgotten().ok()) << box->Forgotten();
}

// Run in a child (ChildRuns): opens a box, says the console's address on
// standard output, and dies.
TEST(TestBoxTest, DISABLED_OpenAndDie) {
  std::unique_ptr<TestBox> box = MustOpen();
  ASSERT_TRUE(box);
  std::printf("console %s\n", box->console().c_str());
  // Standard output is a pipe here and therefore buffered, and SIGKILL discards what is still in
  // the buffer. Without the flush the parent would not see the address.
  std::fflush(stdout);
  // No destructor or exit handler runs after SIGKILL, so the box is not closed from this side. The
  // emulator has to notice by itself that its program is gone.
  kill(getpid(), SIGKILL);
}

// Run in a child (ChildRuns): opens a box and says how that went.
TEST(TestBoxTest, DISABLED_OpenAndSay) {
  absl::StatusOr<std::unique_ptr<TestBox>> box = TestBox::Open();
  // The outcome is printed either way and not asserted, because the parent also expects failures
  // and looks for their text.
  std::printf("open %s\n", box.ok() ? "ok" : std::string(box.status().message()).c_str());
  std::fflush(stdout);
}

// Run in a child (ChildRuns): with threads of its own running already (a
// gRPC channel's among them), four threads open their first boxes at once.
TEST(TestBoxTest, DISABLED_OpenFromThreads) {
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  // Asking the channel to connect sets gRPC's own threads to work before the first box is opened.
  channel->GetState(/*try_to_connect=*/true);
  std::thread busy([] { std::this_thread::sleep_for(500ms); });
  // Sized in advance, so that each thread writes to its own element without a lock. The texts are
  // printed after the joins, which keeps the lines whole.
  std::vector<std::string> said(4);
  std::vector<std::thread> openers;
  for (int i = 0; i < 4; ++i) {
    openers.emplace_back([&said, i] {
      // The box lives until the end of this thread's function, so boxes also close while others
      // may still be opening.
      absl::StatusOr<std::unique_ptr<TestBox>> box = TestBox::Open();
      said[i] = box.ok() ? "ok" : std::string(box.status().message());
    });
  }
  for (std::thread& t : openers) t.join();
  busy.join();
  for (const std::string& s : said) std::printf("open %s\n", s.c_str());
  std::fflush(stdout);
}

// This program run again with `test` alone (TestBoxTest.DISABLED_`test`,
// or a full name), in `env` without ZOZURID_BOXSIM_CONSOLE: its standard
// output.
std::string RunChild(const std::string& test, const std::vector<std::string>& env) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    // From here on, what the test program prints goes into the pipe and from there to the parent.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // Cleared first, so that the child starts an emulator of its own. An entry in `env` can set
    // the variable again and send the child to an emulator that is already running.
    unsetenv("ZOZURID_BOXSIM_CONSOLE");
    // putenv keeps the pointer and does not copy. The strings belong to `env`, which stays alive
    // until exec replaces the program.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    // A name with a dot is taken as complete, as in "FixtureTest.DISABLED_ForgetsAStub";
    // "OpenAndDie" becomes "TestBoxTest.DISABLED_OpenAndDie".
    std::string filter = "--gtest_filter=" + (absl::StrContains(test, ".")
                                                  ? test
                                                  : "TestBoxTest.DISABLED_" + test);
    // /proc/self/exe is this very binary, wherever it lies. The tests meant for a child are named
    // DISABLED_ to keep them out of a normal run, so the flag is needed to run them here.
    execl("/proc/self/exe", "test_box_test", filter.c_str(), "--gtest_also_run_disabled_tests",
          nullptr);
    // Reached only if exec fails. _exit skips the exit handlers and buffers copied from the
    // parent, which would otherwise act twice.
    _exit(127);
  }
  // As long as the parent holds the write end open, read cannot report the end of the output and
  // the loop below would hang.
  close(out[1]);
  std::string text;
  char buf[512];
  // Reads up to the end before waiting for the child. The other way round, a child with more
  // output than the pipe holds would block, and both would wait for each other.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  // Collects the child so that it does not remain a zombie. Its exit status is dropped, since
  // callers judge by the text and some of the children are meant to fail or be killed.
  waitpid(pid, nullptr, 0);
  return text;
}

class FixtureTest : public BoxTest {};

// The fixture's box is fresh and the kit reaches it.
TEST_F(FixtureTest, GivesEachTestAFreshBoxTheKitReaches) {
  // Holds makes a result with a status usable in ASSERT_TRUE.
  ASSERT_TRUE(Holds(box().Stub(Method(kVersionGet).ReplyJson(R"({"version": "fixture"})"))));
  // There is no SetProcessGateway call here: the fixture has already pointed the process at its
  // box.
  absl::StatusOr<std::unique_ptr<zozurid::sdk::APIGateway>> gw =
      zozurid::sdk::NewAPIGateway(In(5s));
  ASSERT_TRUE(gw.ok()) << gw.status();
  grpc::ClientContext context;
  context.set_deadline(In(5s));
  sys::VersionInfo version;
  ASSERT_TRUE((*gw)->Version->Get(&context, {}, &version).ok());
  EXPECT_EQ(version.version(), "fixture");
}

// Run in a child (TheFixtureChecksWhatATestForgot): leave a stub unused,
// on purpose or not.
TEST_F(FixtureTest, DISABLED_ForgetsAStub) {
  // No call follows, so the stub stays unused and the fixture's check at the end has to fail this
  // test.
  ASSERT_TRUE(Holds(box().Stub(Method(kVersionGet).Uid("nobody").ReplyJson("{}"))));
}
TEST_F(FixtureTest, DISABLED_MeansToLeaveAStub) {
  // The same unused stub as in the test above, but with this the fixture lets it pass.
  AllowForgotten();
  ASSERT_TRUE(Holds(box().Stub(Method(kVersionGet).Uid("nobody").ReplyJson("{}"))));
}

TEST(TestBoxTest, TheFixtureChecksWhatATestForgotAndNamesTheSeed) {
  // The child's failure is the wanted result, so it is checked through the output. The box is b1
  // because it is the first in an emulator that the child has just started, and the seed 99 shows
  // that the variable reached it.
  std::string out = RunChild("FixtureTest.DISABLED_ForgetsAStub", {"ZOZURID_BOXSIM_SEED=99"});
  EXPECT_TRUE(absl::StrContains(out, "answered no call")) << out;
  EXPECT_TRUE(absl::StrContains(out, "box b1, seed 99; run again with ZOZURID_BOXSIM_SEED=99"))
      << out;
  EXPECT_TRUE(absl::StrContains(out, "[  FAILED  ] FixtureTest.DISABLED_ForgetsAStub")) << out;
  out = RunChild("FixtureTest.DISABLED_MeansToLeaveAStub", {});
  EXPECT_TRUE(absl::StrContains(out, "[  PASSED  ] 1 test")) << out;
}

TEST(TestBoxTest, StartsAnEmulatorThatGoesWithItsProgram) {
  std::string out = RunChild("OpenAndDie", {});
  size_t at = out.find("console http://");
  ASSERT_NE(at, std::string::npos) << out;
  std::string console = out.substr(at + 15, out.find('/', at + 15) - at - 15);
  bool gone = false;
  // The child is already dead when RunChild returns, but its emulator may need a moment to notice.
  // It gets 100 tries at 100 ms, about ten seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !Listens(console);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the emulator of a program that died still serves at " << console;
}

TEST(TestBoxTest, OpensTheFirstBoxFromAnyThread) {
  std::vector<std::string> said;
  for (absl::string_view line : absl::StrSplit(RunChild("OpenFromThreads", {}), '\n')) {
    // The child's output also holds the test framework's own lines, which are skipped.
    if (absl::StartsWith(line, "open ")) said.emplace_back(line);
  }
  // Four threads and four lines: an opener that failed would put its message in place of "ok".
  EXPECT_EQ(said, std::vector<std::string>(4, "open ok"));
}

TEST(TestBoxTest, OpensInTheEmulatorItFindsOrSaysWhyNot) {
  // Stays open through the loop, since the first child depends on its console.
  std::unique_ptr<TestBox> parent = MustOpen();
  ASSERT_TRUE(parent);
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  // Both other ways of failing have to be told apart: a program that ends at once, with its exit
  // status, and no program to be found. In the first row /bin/false stands where the emulator
  // would be, so "open ok" proves that the given console was used and nothing was started.
  const Case cases[] = {
      // A child given a box's environment opens boxes in the same emulator.
      {{"ZOZURID_BOXSIM_CONSOLE=" + parent->console(), "ZOZURID_BOXSIM=/bin/false"}, "open ok"},
      {{"ZOZURID_BOXSIM=/bin/false"}, "open start the emulator: /bin/false ended with status 1"},
      {{"ZOZURID_BOXSIM=", "PATH=/nonexistent"},
       "open start the emulator: no zozurid-boxsim beside this library or on PATH"},
  };
  for (const Case& c : cases) {
    std::string out = RunChild("OpenAndSay", c.env);
    EXPECT_TRUE(absl::StrContains(out, c.want)) << out;
  }
}

}  // namespace
}  // namespace zozurid::boxsim
