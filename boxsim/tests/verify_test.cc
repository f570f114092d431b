// Verification of the journal against patterns (console/verify.h): each
// count form, sequences, near misses with their differences, what the
// journal cannot tell (requests cut short, secrets), bad patterns, waiting
// for calls; and which calls count as unanswered.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "boxsim/box/state.h"
#include "boxsim/console/verify.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/journal/journal.h"
#include "boxsim/stubs/match.h"
#include "boxsim/stubs/stubs.h"
#include "rapidjson/document.h"

namespace {

using boxsim::GatewayCall;
using boxsim::Verification;
using Clock = std::chrono::steady_clock;

// Full method names in the "package.Service/Method" form that a pattern's "method" must have
// exactly, capitals included. The expected answers below spell the names out again instead of
// using these constants, so changing one here means changing those texts too.
constexpr char kInfo[] = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";
constexpr char kVersion[] = "cloud.zozurid.apis.sys.VersionInfoService/Get";
constexpr char kList[] = "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices";
// The one device API method among these four: a pattern on it may name a "deviceId", while the
// same key on kInfo is refused by Parse.
constexpr char kNotify[] = "cloud.zozurid.apis.localdevice.NotificationService/Notify";

// Builds a call that is done and that a built-in answer served, since in_flight keeps its default.
// Tests that hand calls straight to Check give their own ids. Those that go through a BoxState
// pass 0 and let the box number the call.
GatewayCall Call(uint64_t id, const std::string& method, const std::string& uid,
                 const std::string& request) {
  GatewayCall c;
  c.id = id;
  c.method = method;
  c.uid = uid;
  c.transport = boxsim::CallTransport::kUnix;
  c.request = request;
  c.answerer.kind = boxsim::CallAnswerer::Kind::kBuiltIn;
  return c;
}

// Turns a plain call into one that a device served: the answerer set by Call is cleared again,
// because for such a call the transport and device_id tell who answered.
GatewayCall DeviceCall(uint64_t id, const std::string& uid, const std::string& device,
                       const std::string& request) {
  GatewayCall c = Call(id, kNotify, uid, request);
  c.transport = boxsim::CallTransport::kDevice;
  c.device_id = device;
  c.answerer = {};
  return c;
}

// The verdict of `body` on `calls`, its body checked as JSON.
Verification::Verdict Check(const std::string& body, const std::vector<GatewayCall>& calls) {
  // EXPECT and an early return stand in for ASSERT, which works only in functions that return
  // void. After a failed parse the caller gets an empty verdict, so its own comparisons usually
  // fail as well.
  auto v = Verification::Parse(body);
  EXPECT_TRUE(v.ok()) << body << ": " << v.status();
  if (!v.ok()) return {};
  Verification::Verdict verdict = v->Check(calls);
  // Most cases compare the answer as text or look for a piece of it, which would not notice broken
  // quoting elsewhere. Parsing it here covers every answer that passes through this helper.
  rapidjson::Document doc;
  EXPECT_FALSE(doc.Parse(verdict.json.c_str()).HasParseError()) << verdict.json;
  return verdict;
}

// Writes a pattern's JSON by hand. `rest` is a run of ready-made members without outer braces, and
// nothing is escaped: `"uid": ""` as rest gives {"method": "...", "uid": ""}. The comma is written
// only when rest is not empty, as a trailing one would be bad JSON.
std::string Pattern(const std::string& method, const std::string& rest = "") {
  return absl::StrCat("{\"method\": \"", method, "\"", rest.empty() ? "" : ", ", rest, "}");
}

// Five of the six calls are of kInfo. For a match on uid alice, calls 2 and 3 match, 1 and 4 do
// not, and 5 is still in flight, which is where the "got 2 (2 calls ... did not match; 1 call ...
// still in flight)" of the answers comes from.
TEST(Verify, EachCountFormAndItsNearMisses) {
  // Its request is the very one the patterns look for, so a count that wrongly took in calls in
  // flight would give 3 instead of 2.
  GatewayCall flying = Call(5, kInfo, "alice", R"({"uid":"alice"})");
  flying.in_flight = true;
  // Call 4 is made by alice but asks about carol, so a check that mixed up the caller (metadata)
  // with the uid inside the request would show in the counts.
  const std::vector<GatewayCall> calls = {
      Call(1, kInfo, "bob", R"({"uid":"bob"})"),
      Call(2, kInfo, "alice", R"({"uid":"alice"})"),
      Call(3, kInfo, "alice", R"({"uid":"alice"})"),
      Call(4, kInfo, "alice", R"({"uid":"carol"})"),
      flying,
      Call(6, kVersion, "", "{}"),
  };
  const std::string alice = R"("match": {"uid": "alice"})";
  // The backslashes belong to the expected text: the pattern's quotes sit inside a JSON string of
  // the answer and are compared there in their escaped form.
  const std::string about =
      R"(cloud.zozurid.apis.common.UserManager/QueryUserInfo with match.uid \"alice\")";
  // Calls 4 and 1 each fail the single condition, so they tie, and the newer one comes first. The
  // caller of call 1 is not mentioned because the pattern sets no condition on it.
  const std::string near =
      R"("closest":[{"id":4,"differences":["match.uid is \"alice\", the request has \"carol\""]},)"
      R"({"id":1,"differences":["match.uid is \"alice\", the request has \"bob\""]}])";
  // The answers are compared as exact text, so key order, spacing and singular or plural ("1
  // call", "3 calls") are all part of what is tested. Matched ids run from newest to oldest. In
  // the case with both a match and a uid, four calls fail but three are listed: call 4 fails both
  // conditions, the others only one, so it is the one left out.
  const struct {
    std::string body;
    bool holds;
    std::string json;
  } cases[] = {
      // At least one when no count is given; a call in flight does not count.
      {Pattern(kInfo, alice), true, R"({"count":2})"},
      {Pattern(kInfo, alice + R"(, "count": 2)"), true, R"({"count":2})"},
      {Pattern(kInfo, alice + R"(, "atLeast": 2)"), true, R"({"count":2})"},
      {Pattern(kInfo, alice + R"(, "atMost": 2)"), true, R"({"count":2})"},
      {Pattern(kInfo, R"("uid": "zed", "atMost": 0)"), true, R"({"count":0})"},
      {Pattern(kInfo, R"("atLeast": 0)"), true, R"({"count":4})"},
      // "uid": "" is a call made on no one's behalf.
      {Pattern(kVersion, R"("uid": "")"), true, R"({"count":1})"},
      {Pattern(kInfo, alice + R"(, "count": 3)"), false,
       absl::StrCat(R"({"error":"expected exactly 3 calls of )", about,
                    R"(, got 2 (2 calls of the method did not match; 1 call of the method still )"
                    R"j(in flight)","count":2,"matched":[3,2],)j", near, "}")},
      {Pattern(kInfo, alice + R"(, "atLeast": 3)"), false,
       absl::StrCat(R"({"error":"expected at least 3 calls of )", about,
                    R"(, got 2 (2 calls of the method did not match; 1 call of the method still )"
                    R"j(in flight)","count":2,"matched":[3,2],)j", near, "}")},
      // Too many: the calls that matched, and no near misses.
      {Pattern(kInfo, alice + R"(, "atMost": 1)"), false,
       absl::StrCat(R"({"error":"expected at most 1 call of )", about,
                    R"(, got 2 (2 calls of the method did not match; 1 call of the method still )"
                    R"j(in flight)","count":2,"matched":[3,2],"closest":[]})j")},
      {Pattern(kInfo, R"("uid": "bob", "count": 0)"), false,
       R"({"error":"expected no call of cloud.zozurid.apis.common.UserManager/QueryUserInfo with )"
       R"(metadata x-zdlapi-uid \"bob\", got 1 (3 calls of the method did not match; 1 call of )"
       R"j(the method still in flight)","count":1,"matched":[1],"closest":[]})j"},
      // Those whose conditions held most come first, every difference told.
      {Pattern(kInfo, R"("match": {"uid": "alice"}, "uid": "bob")"), false,
       R"({"error":"expected at least 1 call of cloud.zozurid.apis.common.UserManager/)"
       R"(QueryUserInfo with match.uid \"alice\", metadata x-zdlapi-uid \"bob\", got 0 (4 calls )"
       R"j(of the method did not match; 1 call of the method still in flight)","count":0,)j"
       R"("matched":[],"closest":[)"
       R"({"id":3,"differences":["metadata x-zdlapi-uid is \"bob\", the call has \"alice\""]},)"
       R"({"id":2,"differences":["metadata x-zdlapi-uid is \"bob\", the call has \"alice\""]},)"
       R"({"id":1,"differences":["match.uid is \"alice\", the request has \"bob\""]}]})"},
      {Pattern(kList, R"("waitMs": 0)"), false,
       R"({"error":"expected at least 1 call of cloud.zozurid.apis.common.EndDeviceService/)"
       R"j(ListEndDevices, got 0 (the journal holds no call of the method)","count":0,)j"
       R"("matched":[],"closest":[]})"},
  };
  // The trace puts the pattern into each failure message, as all cases share the same two
  // expectations.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Verification::Verdict v = Check(c.body, calls);
    EXPECT_EQ(v.holds, c.holds);
    EXPECT_EQ(v.json, c.json);
  }
}

// A sequence is met from the oldest call on, and its "matched" ids are in the order of the
// patterns, unlike a count's, which start with the newest.
TEST(Verify, SequencesFollowTheOrderTheCallsStarted) {
  // The list is ordered by id. The callers differ between calls 2 and 4, so one method can stand
  // at two places of a sequence and still be told apart.
  const std::vector<GatewayCall> calls = {
      Call(1, kList, "", R"({"uid":"alice"})"),
      Call(2, kInfo, "alice", R"({"uid":"alice"})"),
      Call(3, kVersion, "", "{}"),
      Call(4, kInfo, "bob", R"({"uid":"bob"})"),
      DeviceCall(5, "alice", "alice-phone", R"({"title":"Hi"})"),
  };
  // Joins patterns into the body of a sequence: two patterns p and q give {"sequence": [p, q]}.
  // The separator goes before each pattern but the first.
  auto seq = [](std::vector<std::string> patterns) {
    std::string body = R"({"sequence": [)";
    for (size_t i = 0; i < patterns.size(); ++i) absl::StrAppend(&body, i ? ", " : "", patterns[i]);
    return body + "]}";
  };
  // A call is used once and the search never goes back. Two plain kInfo patterns take calls 2 and
  // 4. Asking for bob and then alice takes call 4 first, and alice's call 2 lies before it, so
  // sequence[1] finds nothing. The failing index counts from 0, and "matched" keeps the calls
  // found up to there.
  const struct {
    std::string body;
    std::string json;
  } cases[] = {
      {seq({Pattern(kList), Pattern(kInfo)}), R"({"matched":[1,2]})"},
      // Calls between do not matter; each pattern takes the first that follows.
      {seq({Pattern(kInfo, R"("uid": "alice")"), Pattern(kVersion),
            Pattern(kInfo, R"("uid": "bob")")}),
       R"({"matched":[2,3,4]})"},
      {seq({Pattern(kInfo), Pattern(kInfo), Pattern(kNotify, R"("deviceId": "alice-phone")")}),
       R"({"matched":[2,4,5]})"},
      // Out of order: the first pattern that did not follow, with the calls
      // of its method after the previous match.
      {seq({Pattern(kInfo, R"("uid": "bob")"), Pattern(kInfo, R"("uid": "alice")")}),
       R"({"error":"expected sequence[1], a call of cloud.zozurid.apis.common.UserManager/)"
       R"(QueryUserInfo with metadata x-zdlapi-uid \"alice\", after call 4 (sequence[0]), got )"
       R"j(none (the journal holds no call of the method after it)","index":1,"matched":[4],)j"
       R"("closest":[]})"},
      {seq({Pattern(kVersion), Pattern(kInfo, R"("match": {"uid": "alice"})")}),
       R"({"error":"expected sequence[1], a call of cloud.zozurid.apis.common.UserManager/)"
       R"(QueryUserInfo with match.uid \"alice\", after call 3 (sequence[0]), got none (1 call )"
       R"j(of the method after it did not match)","index":1,"matched":[3],"closest":[{"id":4,)j"
       R"("differences":["match.uid is \"alice\", the request has \"bob\""]}]})"},
      {seq({Pattern(kNotify, R"("deviceId": "alice-tv", "uid": "alice")")}),
       R"({"error":"expected sequence[0], a call of cloud.zozurid.apis.localdevice.)"
       R"(NotificationService/Notify with metadata x-zdlapi-uid \"alice\", deviceId \"alice-tv\", )"
       R"j(got none (1 call of the method did not match)","index":0,"matched":[],)j"
       R"j("closest":[{"id":)j"
       R"(5,"differences":["deviceId is \"alice-tv\", the call has \"alice-phone\""]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Verification::Verdict v = Check(c.body, calls);
    // Whether the sequence should hold is read off the expected answer: only a failure carries
    // "error". A new case whose successful answer contained that word would break this shortcut.
    EXPECT_EQ(v.holds, c.json.find("error") == std::string::npos);
    EXPECT_EQ(v.json, c.json);
  }
}

// A request the journal cut short cannot be compared with a match: a count
// holds only when it holds either way, and the answer says why.  Redacted
// secrets stand in the way of nothing else.
TEST(Verify, WhatTheJournalCannotTellIsSaid) {
  GatewayCall cut = Call(1, kInfo, "alice", "");
  // The request comes to 70010 bytes (8 before the 70000 letters, 2 after), which is over the 64
  // KiB, or 65536 bytes, that the journal keeps of a request.
  cut.request = boxsim::JournalText(absl::StrCat(R"({"uid":")", std::string(70000, 'a'), "\"}"));
  // A request kept whole would begin with '{'. The cut one is held as a JSON string instead, and
  // the cases below mean nothing unless the cut took place, hence ASSERT.
  ASSERT_EQ(cut.request.front(), '"');
  const std::vector<GatewayCall> calls = {
      cut,
      Call(2, "cloud.zozurid.apis.common.UserManager/CheckPassword", "",
           R"({"uid":"bob","password":"[redacted]"})"),
      Call(3, "cloud.zozurid.apis.common.ISCSIService/SetNodeAuth", "",
           R"({"auth":{"username":"u","password":"[redacted]"}})"),
      DeviceCall(4, "alice", "alice-phone", R"({"title":"Hi"})"),
  };
  // A copy, since `calls` is const and one more call, with a field of type bytes, has to be added.
  // All cases run on this longer list.
  std::vector<GatewayCall> with_token = calls;
  // Only the signature is redacted. boxCert keeps its value, so a pattern may still compare it,
  // both for a match and for a difference.
  with_token.push_back(Call(5, "cloud.zozurid.apis.localdevice.PermissionManager/RequestAuthToken",
                            "alice", R"({"boxCert":"QUJD","signature":"[redacted]"})"));
  // Call sets the Unix transport, but this method belongs to a device API, so the transport is put
  // right afterwards.
  with_token.back().transport = boxsim::CallTransport::kDevice;
  const std::string unverified =
      R"(1 call of the method cannot be verified: the journal cut its request short (over 64 KiB))";
  const std::string why =
      R"(match cannot be verified: the journal keeps the request cut short (it was over 64 KiB))";
  // The cut call may or may not be about alice, so the true count is 0 or 1. "atMost": 0 fails
  // because 1 is possible, while "atLeast": 0 holds for both. Once the pattern also asks for
  // caller bob, the call is ruled out by its metadata alone, the count is surely 0 and "atMost": 0
  // holds. An empty "usernameIn" in a match adds no difference when the request lacks that field.
  const struct {
    std::string body;
    bool holds;
    std::string excerpt;  // of the answer
  } cases[] = {
      {Pattern(kInfo, R"("match": {"uid": "alice"})"), false,
       absl::StrCat("got 0 (", unverified, ")\",\"count\":0,\"matched\":[],\"closest\":[{\"id\":1,"
                    "\"differences\":[\"", why, "\"]}]")},
      {Pattern(kInfo, R"("match": {"uid": "alice"}, "atMost": 0)"), false, unverified},
      {Pattern(kInfo, R"("match": {"uid": "alice"}, "atLeast": 0)"), true, R"({"count":0})"},
      // Without a match the cut matters not; with another caller the call is no match.
      {Pattern(kInfo, R"("uid": "alice")"), true, R"({"count":1})"},
      {Pattern(kInfo, R"("match": {"uid": "alice"}, "uid": "bob", "atMost": 0)"), true,
       R"({"count":0})"},
      {Pattern(kInfo, R"("match": {"uid": "alice"}, "uid": "bob")"), false,
       absl::StrCat("\"differences\":[\"", why,
                    R"(","metadata x-zdlapi-uid is \"bob\", the call has \"alice\""]}]})")},
      {Pattern("cloud.zozurid.apis.common.UserManager/CheckPassword", R"("match": {"uid": "bob"})"),
       true, R"({"count":1})"},
      {Pattern("cloud.zozurid.apis.common.ISCSIService/SetNodeAuth",
               R"("match": {"auth": {"username": "u"}})"),
       true, R"({"count":1})"},
      {Pattern("cloud.zozurid.apis.common.ISCSIService/SetNodeAuth",
               R"("match": {"auth": {"username": "v", "usernameIn": ""}})"),
       false, R"("differences":["match.auth.username is \"v\", the request has \"u\""]}])"},
      {Pattern(kNotify, R"("uid": "alice", "deviceId": "alice-phone", "match": {"title": "Hi"})"),
       true, R"({"count":1})"},
      // A redacted bytes field reads back all the same.
      {Pattern("cloud.zozurid.apis.localdevice.PermissionManager/RequestAuthToken",
               R"("match": {"boxCert": "QUJD"})"),
       true, R"({"count":1})"},
      {Pattern("cloud.zozurid.apis.localdevice.PermissionManager/RequestAuthToken",
               R"("match": {"boxCert": "QUJE"})"),
       false, R"(["match.boxCert is \"QUJE\", the request has \"QUJD\""]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Verification::Verdict v = Check(c.body, with_token);
    EXPECT_EQ(v.holds, c.holds) << v.json;
    // Only a piece of the answer is looked for, so the whole answer is printed on failure to show
    // what came instead.
    EXPECT_NE(v.json.find(c.excerpt), std::string::npos) << v.json;
  }
}

// Parse refuses these bodies by themselves, with no journal at hand. The message starts with the
// path to the faulty part, such as sequence[1].match, so that a client can find it in a long body.
TEST(Verify, BadPatternsNameThePlace) {
  // Some rules are shown by the first value outside them: waitMs stops at 60000, so 60001 is
  // refused. Count keys belong to a single pattern and are unknown inside a sequence, and "method"
  // is unknown beside "sequence". The expected texts are pieces of the message, so a few cases
  // give only its start or its end.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"{", "line 1"},
      {"[]", "the body must be a pattern"},
      {Pattern(kInfo, R"("match": {"uidd": "x"})"),
       R"(match: no field "uidd" in cloud.zozurid.apis.common.UserID)"},
      {Pattern("cloud.zozurid.apis.common.UserManager/queryUserInfo"),
       R"(method: the gateway serves no method "cloud.zozurid.apis.common.UserManager/)"
       R"(queryUserInfo", nor does a device API; did you mean "cloud.zozurid.apis.common.)"
       R"(UserManager/QueryUserInfo"?)"},
      {Pattern("cloud.zozurid.apis.localdevice.notificationService/Notify"),
       R"(did you mean "cloud.zozurid.apis.localdevice.NotificationService/Notify"?)"},
      {R"({"match": {}})", R"("method" is missing or empty)"},
      {Pattern(kInfo, R"("count": -1)"), "count: must be a whole number of calls, 0 or more"},
      {Pattern(kInfo, R"("atLeast": 1.5)"), "atLeast: must be a whole number of calls, 0 or more"},
      {Pattern(kInfo, R"("count": 1, "atMost": 2)"),
       R"(atMost: give one of "count", "atLeast" and "atMost", not two)"},
      {Pattern(kInfo, R"("times": 1)"), R"(unknown key "times")"},
      {Pattern(kInfo, R"("uid": 5)"), "uid: must be a text, not a number"},
      {Pattern(kInfo, R"("uid": "caf\u00e9")"), "uid: must be printable ASCII"},
      {Pattern(kInfo, R"("uid": "a", "metadata": {"x-zdlapi-uid": "b"})"),
       R"(uid: give the caller once: as "uid" or as metadata x-zdlapi-uid)"},
      {Pattern(kInfo, R"("metadata": {"x-trace": "1"})"),
       "metadata.x-trace: cannot be verified: of a call's metadata the journal keeps only the "
       "caller (x-zdlapi-uid, or \"uid\")"},
      {Pattern("cloud.zozurid.apis.common.UserManager/CheckPassword",
               R"("match": {"password": "x"})"),
       R"(match.password: cannot be verified: the journal keeps a field with a secret's name )"
       R"(only as "[redacted]")"},
      {Pattern("cloud.zozurid.apis.common.ISCSIService/SetNodeAuth",
               R"("match": {"auth": {"username": "u", "password": "x"}})"),
       "match.auth.password: cannot be verified"},
      {Pattern(kInfo, R"("deviceId": "alice-phone")"),
       "deviceId: only a device API's call has a device; "
       "cloud.zozurid.apis.common.UserManager/QueryUserInfo is the gateway's"},
      {Pattern(kInfo, R"("waitMs": 60001)"),
       "waitMs: must be a whole number of milliseconds from 0 to 60000"},
      {R"({"sequence": []})", "sequence: must be a list of one pattern or more, not an empty list"},
      {R"({"sequence": {}})", "sequence: must be a list of one pattern or more, not an object"},
      {R"({"sequence": [5]})", "sequence[0]: a pattern must be an object, not a number"},
      {absl::StrCat(R"({"sequence": [)", Pattern(kInfo), ", ", Pattern(kInfo, R"("count": 1)"),
                    "]}"),
       R"(sequence[1]: unknown key "count")"},
      {absl::StrCat(R"({"sequence": [)", Pattern(kInfo), ", ",
                    Pattern(kInfo, R"("match": {"uidd": "x"})"), "]}"),
       R"(sequence[1].match: no field "uidd")"},
      {absl::StrCat(R"({"sequence": [)", Pattern(kInfo), R"(], "method": "x"})"),
       R"(unknown key "method")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = Verification::Parse(c.body);
    // ASSERT leaves the whole test, so the cases after a body that is wrongly accepted are not
    // run.
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(v.status().message().find(c.error), std::string::npos) << v.status().message();
  }
}

// Run waits for calls to come: one that is done during the wait satisfies
// it at once, and when none comes it answers at the end of its wait.
// With "quietMs", a verification that cannot hold answers once the box has
// been quiet that long, well before its "waitMs"; while a call is in flight,
// or calls keep ending, it waits on, and a call that comes meanwhile counts.
TEST(Verify, AQuietBoxEndsTheWaitEarly) {
  // Run asks this function whether to give up because the client has left. Always false means that
  // only a verdict, the quiet time or the full wait can end it.
  auto never = [] { return false; };
  // The two times are far apart on purpose, so that the time taken shows which of them ended the
  // wait: about 150 ms or about 20 s.
  const std::string body = Pattern(kVersion, R"("uid": "alice", "waitMs": 20000, "quietMs": 150)");
  {
    boxsim::BoxState state;
    // A call of the right method by the wrong caller: it is done before the wait begins, so it
    // neither satisfies the pattern nor keeps the box busy.
    state.RecordCall(Call(0, kVersion, "bob", "{}"));
    auto v = Verification::Parse(body);
    ASSERT_TRUE(v.ok()) << v.status();
    const auto started = Clock::now();
    Verification::Verdict verdict = v->Run(state, never);
    EXPECT_FALSE(verdict.holds);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));  // not the 20 s
    EXPECT_NE(
        verdict.json.find("by the time the box was quiet for 150 ms (at most 20000 ms), got 0"),
        std::string::npos)
        << verdict.json;
  }
  {
    // In flight for 600 ms, then done as bob's: the wait outlasts the call,
    // then ends 150 ms after it.
    boxsim::BoxState state;
    GatewayCall slow = Call(0, kVersion, "bob", "{}");
    slow.in_flight = true;
    // The box gives the id, and it is kept in `slow` so that the RecordCall below finishes this
    // call instead of adding another.
    slow.id = state.StartCall(slow);
    auto v = Verification::Parse(body);
    // The ASSERT stands before the thread is started. Leaving the test with a thread not yet
    // joined would end the whole process.
    ASSERT_TRUE(v.ok());
    // The thread uses `slow` and `state` by reference, so both must live until the join, and this
    // side must leave `slow` alone in the meantime.
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      slow.in_flight = false;
      state.RecordCall(slow);
    });
    const auto started = Clock::now();
    Verification::Verdict verdict = v->Run(state, never);
    // Taken before the join, so that waiting for the thread does not add to the time measured.
    const auto took = Clock::now() - started;
    later.join();
    EXPECT_FALSE(verdict.holds);
    // The call ends at 600 ms and the quiet time adds 150, which makes 750. The 10 ms of slack
    // allow for the thread having started a little before the clock was read.
    EXPECT_GE(took, std::chrono::milliseconds(740));
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  {
    // Calls 100 ms apart keep the box busy; alice's, the fifth, counts.
    boxsim::BoxState state;
    // Alice's call comes after about 500 ms, later than the quiet time of 400. If bob's calls did
    // not start the quiet time anew, the wait would end without her. The gaps of 100 ms leave room
    // for a slow machine.
    auto v = Verification::Parse(
        Pattern(kVersion, R"("uid": "alice", "waitMs": 20000, "quietMs": 400)"));
    ASSERT_TRUE(v.ok());
    std::thread later([&] {
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.RecordCall(Call(0, kVersion, i == 4 ? "alice" : "bob", "{}"));
      }
    });
    Verification::Verdict verdict = v->Run(state, never);
    later.join();
    EXPECT_TRUE(verdict.holds) << verdict.json;
  }
}

TEST(Verify, RunWaitsForCallsToCome) {
  auto never = [] { return false; };
  // Id 0 leaves the numbering to the box, as none of these calls has been started before, except
  // the one that takes its id from StartCall.
  auto call = [](const char* method, const char* uid) { return Call(0, method, uid, "{}"); };
  {
    // A call in flight when the wait begins counts once it is done.
    boxsim::BoxState state;
    GatewayCall version = call(kVersion, "");
    version.in_flight = true;
    version.id = state.StartCall(version);
    // For a sequence, "waitMs" stands beside the list and covers all of it. It is not a key of the
    // single patterns.
    auto v = Verification::Parse(absl::StrCat(
        R"({"sequence": [)", Pattern(kVersion), ", ", Pattern(kInfo, R"("uid": "alice")"),
        R"(], "waitMs": 20000})"));
    ASSERT_TRUE(v.ok()) << v.status();
    // Neither pattern can be met at first. The first call is done after about 100 ms and the
    // second is recorded after about 200, so Run has to look again after each of them.
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      version.in_flight = false;
      state.RecordCall(version);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      state.RecordCall(call(kInfo, "alice"));
    });
    const auto started = Clock::now();
    Verification::Verdict verdict = v->Run(state, never);
    later.join();
    EXPECT_TRUE(verdict.holds) << verdict.json;
    // The box numbers calls from 1 as they start: the version call got 1 from StartCall, and
    // finishing it did not give it a new number, so the next call is 2.
    EXPECT_EQ(verdict.json, R"({"matched":[1,2]})");
    // Far less than the 20 s allowed, which shows that the match ended the wait and not the
    // deadline.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  }
  {
    boxsim::BoxState state;
    state.RecordCall(call(kVersion, "bob"));
    // With no "quietMs", a box where nothing happens is still waited on for the full 300 ms, as a
    // matching call could come until then.
    auto v = Verification::Parse(Pattern(kVersion, R"("uid": "alice", "waitMs": 300)"));
    ASSERT_TRUE(v.ok());
    const auto started = Clock::now();
    Verification::Verdict verdict = v->Run(state, never);
    EXPECT_FALSE(verdict.holds);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
    // With a wait, the message also tells how long it was, between the pattern and the count.
    EXPECT_NE(verdict.json.find(R"(\"alice\" within 300 ms, got 0 (1 call of the method did )"
                                R"(not match))"),
              std::string::npos)
        << verdict.json;
  }
  {
    // A journal full of the method's calls: the matching call pushes one
    // out, so the number of done calls stays, and still it is seen at once
    // (well within a wait shorter than a second).
    boxsim::BoxState state(/*max_deliveries=*/10, /*max_calls=*/3);
    // Fills the journal to its limit of 3. Alice's call then drops the oldest of bob's, so there
    // are 3 done calls before and after, and a wait that only compared that number would miss her.
    for (int i = 0; i < 3; ++i) state.RecordCall(call(kVersion, "bob"));
    auto v = Verification::Parse(Pattern(kVersion, R"("uid": "alice", "waitMs": 900)"));
    ASSERT_TRUE(v.ok()) << v.status();
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state.RecordCall(call(kVersion, "alice"));
    });
    Verification::Verdict verdict = v->Run(state, never);
    later.join();
    EXPECT_TRUE(verdict.holds) << verdict.json;
  }
  {
    // Too many already: more calls cannot help, so it answers at once; a
    // client that leaves ends the wait.
    boxsim::BoxState state;
    state.RecordCall(call(kVersion, ""));
    // One call against at most none has failed for good, as further calls can only raise the
    // count. The other pattern could still be met at any moment, so only its client's leaving can
    // end it early.
    auto too_many = Verification::Parse(Pattern(kVersion, R"("atMost": 0, "waitMs": 60000)"));
    auto none = Verification::Parse(Pattern(kList, R"("waitMs": 60000)"));
    ASSERT_TRUE(too_many.ok() && none.ok());
    const auto started = Clock::now();
    EXPECT_FALSE(too_many->Run(state, never).holds);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    // Counts from the same `started` as the check above, so the client leaves 300 ms after that
    // point. The limit of 3 s below is far from the 60 s the pattern would allow.
    auto left = [&] { return Clock::now() - started > std::chrono::milliseconds(300); };
    EXPECT_FALSE(none->Run(state, left).holds);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  }
}

// Differences goes through every condition and WhyNot stops at the first that fails. Both are
// given the same stub and request here, so the lists and the `held` counts can be set side by
// side.
TEST(Verify, DifferencesTellEveryOneWhyNotTheFirst) {
  auto stubs = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/ChangeRole",
     "match": {"uid": "bob", "role": "ROLE_ADMIN"}, "metadata": {"x-zdlapi-uid": "alice"}}])");
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  // Refers to a stub owned by `stubs`, which therefore has to outlive it.
  const boxsim::Stub& stub = *(*stubs)[0];
  rapidjson::Document request;
  request.Parse(R"({"uid": "eve", "role": "ROLE_ADMIN"})");
  int held = 0;
  // Of the three conditions, uid (bob against eve) and the caller (alice against eve) fail and
  // role holds, which gives two differences and a `held` of 1. Conditions on the request come
  // before those on the metadata.
  EXPECT_EQ(boxsim::Differences(stub, &request, {{"x-zdlapi-uid", "eve"}}, &held),
            (std::vector<std::string>{"match.uid is \"bob\", the request has \"eve\"",
                                      "metadata x-zdlapi-uid is \"alice\", the call has \"eve\""}));
  EXPECT_EQ(held, 1);
  EXPECT_EQ(boxsim::WhyNot(stub, &request, {{"x-zdlapi-uid", "eve"}}, &held),
            "match.uid is \"bob\", the request has \"eve\"");
  // `held` is set anew and not added to: the 1 from before is gone. It is 0 because uid fails
  // first, before role, which would have held, is looked at.
  EXPECT_EQ(held, 0);
  // Metadata that is missing counts as a difference just like a wrong value, so there are still
  // two.
  EXPECT_TRUE(boxsim::Differences(stub, &request, {}, &held).size() == 2);
}

// The calls that nothing answered: not a stub, the proxy or a built-in
// answer, nor the access annotation's refusal, nor a device.
TEST(Journal, UnansweredKeepsWhatNothingAnswered) {
  using boxsim::CallAnswerer;
  using boxsim::CallTransport;
  // Sets the four properties that decide whether a call counts as unanswered. The answerer has to
  // be replaced because Call gives each call a built-in one.
  auto with = [](CallAnswerer answerer, bool allowed, CallTransport transport, bool in_flight) {
    GatewayCall c = Call(0, kInfo, "", "{}");
    c.answerer = answerer;
    c.allowed = allowed;
    c.transport = transport;
    c.in_flight = in_flight;
    return c;
  };
  // An answerer made by default names nobody, which is how the journal marks a call that no stub,
  // proxy or built-in answer took.
  const CallAnswerer none, built_in{CallAnswerer::Kind::kBuiltIn},
      proxy{CallAnswerer::Kind::kProxy};
  // The last three rows each differ from the first in one field only (allowed, transport,
  // in_flight), so each shows that this field alone is enough to take a call off the list.
  const struct {
    GatewayCall call;
    bool unanswered;
  } cases[] = {
      {with(none, true, CallTransport::kUnix, false), true},     // no stub applies
      {with(none, true, CallTransport::kConsole, false), true},  // tried from the console alike
      {with(CallAnswerer::Stub("api-1"), true, CallTransport::kUnix, false), false},
      {with(built_in, true, CallTransport::kTcp, false), false},
      {with(proxy, true, CallTransport::kUnix, false), false},
      {with(none, false, CallTransport::kUnix, false), false},   // refused by the access annotation
      {with(none, true, CallTransport::kDevice, false), false},  // answered by its device
      {with(none, true, CallTransport::kUnix, true), false},     // not done yet
  };
  // The other fields of the filter keep their defaults and restrict nothing, so Matches rests on
  // this condition alone and has to agree with Unanswered for every row.
  boxsim::Journal::Filter unanswered{.unanswered = true};
  for (const auto& c : cases) {
    // These cases have no text of their own to show, so the trace is put together from the four
    // properties that vary.
    SCOPED_TRACE(testing::Message() << c.call.answerer.Name() << " " << c.call.allowed << " "
                                    << boxsim::TransportName(c.call.transport) << " "
                                    << c.call.in_flight);
    EXPECT_EQ(boxsim::Unanswered(c.call), c.unanswered);
    EXPECT_EQ(unanswered.Matches(c.call), c.unanswered);
  }
}

}  // namespace
