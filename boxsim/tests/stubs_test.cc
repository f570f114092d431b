// Stubs: how one is chosen for a request, and that every mistake in the
// registry's "stubs" and "app" is refused with the entry and the field.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"

#include "boxsim/base/schema.h"
#include "boxsim/box/registry.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/table.h"
#include "boxsim/stubs/template.h"
#include "boxsim/tests/stub_helpers.h"
#include "common/box.pb.h"
#include "common/filetrans.pb.h"
#include "common/message.pb.h"
#include "common/users.pb.h"
#include "google/protobuf/util/json_util.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

namespace common = ::cloud::zozurid::apis::common;
using boxsim_test::Method;
using boxsim_test::Request;

// Copies the full name of each service that GatewayServices returns, then checks the exact count
// and four sample names. A service added or dropped fails the count even if none of the four is
// touched, and the failure prints the whole list.
TEST(GatewaySchema, ServesEveryGatewayServiceAndNoDeviceApi) {
  std::vector<std::string> names;
  for (const auto* s : boxsim::GatewayServices()) names.push_back(s->full_name());
  EXPECT_EQ(names.size(), 15u) << ::testing::PrintToString(names);
  for (const char* want : {"cloud.zozurid.apis.common.EndDeviceService",
                           "cloud.zozurid.apis.common.PermissionManager",
                           "cloud.zozurid.apis.sys.VersionInfoService",
                           "cloud.zozurid.apis.sys.UserSessionService"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // A method outside the gateway's services gives a null descriptor rather than an error, so
  // callers have to test the result before they use it.
  EXPECT_EQ(boxsim::FindGatewayMethod("cloud.zozurid.apis.localdevice.NotificationService/Notify"),
            nullptr);
  // The leading slash is how gRPC writes a method's path on the wire. Both spellings must lead to
  // the same descriptor, since the comparison is of pointers and not of names.
  EXPECT_EQ(boxsim::FindGatewayMethod("/cloud.zozurid.apis.sys.VersionInfoService/Get"),
            boxsim::FindGatewayMethod("cloud.zozurid.apis.sys.VersionInfoService/Get"));
}

// Puts five stubs for three methods in one table and checks which one Choose picks as the request
// changes. Ids are "reg-" and the stub's place in the whole list, not its place among the stubs of
// its method, so the first QueryQueue stub is reg-1 and the last QueryUserInfo stub is reg-4.
TEST(Stubs, FirstStubWhoseMatchAppliesAnswers) {
  auto stubs = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.FileTransferService/ConfigQueue",
     "match": {"config": {"max_parallel": 4}}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/QueryQueue",
     "match": {"id": {"id": "q"}, "status": ["Finished"]}, "replies": []},
    {"method": "cloud.zozurid.apis.common.FileTransferService/QueryQueue",
     "match": {"id": {"uid": null}}, "replies": []},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": ""}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo"}])");
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  boxsim::StubTable table;
  table.SetRegistry(*stubs);
  // Reduces the choice to its id, for calls without metadata. The id is empty when no stub
  // applies, which is how the misses below are told from the hits.
  auto choose = [&](const auto& method, const google::protobuf::Message& request) {
    return table.Choose(method, request, {}).id;
  };

  // A key by its schema name and a 64-bit number as a number match the
  // canonical form ("maxParallel": "4"); nested objects match as subsets.
  const auto& config = Method("cloud.zozurid.apis.common.FileTransferService/ConfigQueue");
  // The request also sets the queue's id and max_rate, which the stub's match does not mention.
  // Those fields do not count against it: only what the match names is compared.
  common::TaskQueueConfigReq c;
  c.mutable_id()->set_id("q");
  c.mutable_config()->set_max_parallel(4);
  c.mutable_config()->set_max_rate(100);
  EXPECT_EQ(choose(config, c), "reg-0");
  // reg-0 is the only stub for ConfigQueue, so once its one nested value differs nothing is left
  // to answer. Stubs of other methods are not considered.
  c.mutable_config()->set_max_parallel(5);
  EXPECT_EQ(choose(config, c), "");

  // Enums by name, lists whole, null for an unset field.
  const auto& query = Method("cloud.zozurid.apis.common.FileTransferService/QueryQueue");
  // reg-1 names id.id and status and says nothing of uid, so "someone" does not disturb it. reg-2
  // asks for uid to be unset, so the same uid keeps it out.
  common::TaskQueueQueryReq q;
  q.mutable_id()->set_id("q");
  q.mutable_id()->set_uid("someone");
  q.add_status(common::Finished);
  EXPECT_EQ(choose(query, q), "reg-1");
  // A list in a match must equal the request's list, unlike an object, which may be a part of it:
  // [Finished, Transmitting] does not satisfy ["Finished"], although it contains it.
  q.add_status(common::Transmitting);
  EXPECT_EQ(choose(query, q), "");  // two statuses; and uid is set for stubs[2]
  // With uid cleared, reg-2's null holds. The two statuses do not matter to it, as its match has
  // no status, while reg-1 still misses on the list.
  q.mutable_id()->clear_uid();
  EXPECT_EQ(choose(query, q), "reg-2");

  // A zero value matches a field left at zero; a stub without match
  // applies to every request.
  const auto& info = Method("cloud.zozurid.apis.common.UserManager/QueryUserInfo");
  common::UserID uid;
  // Both stubs for this method apply to the empty uid, and the earlier one answers. With "x" the
  // match on "" fails and the call falls through to reg-4.
  EXPECT_EQ(choose(info, uid), "reg-3");
  uid.set_uid("x");
  EXPECT_EQ(choose(info, uid), "reg-4");
  EXPECT_EQ((*stubs)[4]->replies.size(), 1u);  // a unary stub without reply answers the empty message
}

// Order, "times", "metadata", removal and reset, and what is said when
// nothing applies.
TEST(StubTable, OrderCountsMetadataAndTheClosestStub) {
  const char* info = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";
  auto registry = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "bob"},
     "metadata": {"x-zdlapi-uid": "bob"}, "reply": {"nickname": "registry"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "carol"},
     "times": 1}])");
  ASSERT_TRUE(registry.ok()) << registry.status();
  boxsim::StubTable table;
  table.SetRegistry(*registry);
  common::UserID bob, carol, dave;
  bob.set_uid("bob");
  carol.set_uid("carol");
  dave.set_uid("dave");
  // The metadata of a call as two different users. reg-0 needs both uid "bob" in the request and
  // x-zdlapi-uid "bob" here, so the same request hits or misses by its metadata alone.
  const boxsim::Metadata as_bob = {{"x-zdlapi-uid", "bob"}}, as_eve = {{"x-zdlapi-uid", "eve"}};
  // Choose is not a plain lookup: an answer counts as a hit and uses up "times". The order of the
  // calls below is therefore part of what is tested, and an extra call can change later results.
  auto choose = [&](const common::UserID& request, const boxsim::Metadata& md) {
    return table.Choose(Method(info), request, md);
  };

  EXPECT_EQ(choose(bob, as_bob).id, "reg-0");
  // reg-0 fits the request and lacks only the metadata, while reg-1 asks for another uid. The
  // report gives the wanted value beside the one the call had, and says "none" when the key is
  // absent, as the next check shows.
  EXPECT_EQ(choose(bob, as_eve).closest,
            "reg-0 (metadata x-zdlapi-uid is \"bob\", the call has \"eve\")");
  EXPECT_EQ(choose(bob, {}).closest,
            "reg-0 (metadata x-zdlapi-uid is \"bob\", the call has none)");
  // "times": 1 answers once, then is passed over, and says so.
  EXPECT_EQ(choose(carol, {}).id, "reg-1");
  // The second call for carol is the same as the first, so only the used-up count can turn it
  // down. The choice then has a null stub, and "closest" carries the reason.
  boxsim::StubTable::Choice again = choose(carol, {});
  EXPECT_EQ(again.stub, nullptr);
  EXPECT_EQ(again.closest, "reg-1 (answered its 1 time already)");
  // Both stubs want another uid than "dave", and reg-1 is spent as well. The report names the
  // first in the list and the field that differs.
  EXPECT_EQ(choose(dave, {}).closest,
            "reg-0 (match.uid is \"bob\", the request has \"dave\")");

  // Added stubs come first, the newest batch first, a batch in its order.
  auto first = boxsim::Stubs::Parse(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                                        "match": {"uid": "bob"}}])");
  auto second = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "dave"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo"}])");
  ASSERT_TRUE(first.ok() && second.ok());
  // Add returns the new ids in the order of the batch. Numbering starts at 1 and runs on over
  // batches, so the second batch gets api-2 and api-3.
  EXPECT_EQ(table.Add(*first), (std::vector<std::string>{"api-1"}));
  EXPECT_EQ(table.Add(*second), (std::vector<std::string>{"api-2", "api-3"}));
  std::vector<std::string> order;
  for (const auto& l : table.List()) order.push_back(l.id);
  // The second batch stands before the first, though its ids are higher, and within it api-2 stays
  // before api-3. The registry's stubs come after both.
  EXPECT_EQ(order, (std::vector<std::string>{"api-2", "api-3", "api-1", "reg-0", "reg-1"}));
  EXPECT_EQ(choose(dave, {}).id, "api-2");
  // api-2 wants dave, so api-3, which has no match, takes the call before api-1 and reg-0 are
  // tried, although both of those would fit it too.
  EXPECT_EQ(choose(bob, as_bob).id, "api-3");

  // Removed stubs are passed over; a registry stub comes back with Reset,
  // an added one does not, and every counter starts again.
  EXPECT_TRUE(table.Remove("api-3"));
  EXPECT_TRUE(table.Remove("reg-0"));
  // Remove reports whether it took a stub out of force: false for one already removed, and false
  // for an id that was never given.
  EXPECT_FALSE(table.Remove("reg-0"));
  EXPECT_FALSE(table.Remove("api-9"));
  EXPECT_EQ(choose(bob, as_bob).id, "api-1");
  // Drops the added stubs but does not bring back reg-0, which was removed above. Only reg-1 is
  // left, and it wants carol, so bob gets no stub until Reset.
  table.RemoveAdded();
  EXPECT_EQ(choose(bob, as_bob).stub, nullptr);
  table.Reset();
  EXPECT_EQ(choose(bob, as_bob).id, "reg-0");
  // reg-1 had spent its single answer earlier in the test, so this succeeds only because Reset set
  // its counter back to zero.
  EXPECT_EQ(choose(carol, {}).id, "reg-1");
  order.clear();
  for (const auto& l : table.List()) order.push_back(l.id + ":" + std::to_string(l.hits));
  // One hit each, from the two calls after Reset. Had the counter of reg-0 been kept, it would
  // show 2, as that stub had already answered once at the start.
  EXPECT_EQ(order, (std::vector<std::string>{"reg-0:1", "reg-1:1"}));
}

// "priority" puts a stub before those of lower priority, wherever it came
// from; stubs of equal priority keep their order (added before the
// registry's), through the index too.
TEST(StubTable, PriorityGoesFirstAndEqualsKeepTheirOrder) {
  const char* info = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";
  auto stubs = boxsim_test::ParseStubs;
  boxsim::StubTable table;
  table.SetRegistry(stubs(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo"},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "bob"},
     "priority": 5}])"));
  // The batch is mixed on purpose: its first stub has the lowest priority of all, its second ties
  // with the registry's reg-1, and its third gives no priority at all.
  table.Add(stubs(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "priority": -1},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "bob"},
     "priority": 5},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "carol"}}])"));
  auto order = [&] {
    std::vector<std::string> ids;
    for (const auto& l : table.List()) ids.push_back(l.id);
    return ids;
  };
  // Priority 5 holds api-2 and reg-1, the added one first. The stubs without a priority, api-3 and
  // reg-0, follow in the same manner, and api-1 with -1 comes last, although it was first in its
  // batch.
  EXPECT_EQ(order(), (std::vector<std::string>{"api-2", "reg-1", "api-3", "reg-0", "api-1"}));
  common::UserID bob, carol, dave;
  bob.set_uid("bob");
  carol.set_uid("carol");
  dave.set_uid("dave");
  auto chosen = [&](const common::UserID& request) {
    return table.Choose(Method(info), request, {}).id;
  };
  EXPECT_EQ(chosen(bob), "api-2");
  // The two stubs of priority 5 want bob, so carol's call passes them and reaches api-3 before
  // reg-0, which would take any request.
  EXPECT_EQ(chosen(carol), "api-3");
  EXPECT_EQ(chosen(dave), "reg-0");  // before api-1, of priority -1
  EXPECT_TRUE(table.Remove("api-2"));
  EXPECT_EQ(chosen(bob), "reg-1");
  EXPECT_TRUE(table.Remove("reg-0"));
  // With reg-0 gone, api-1 is the only stub left that fits dave. A negative priority puts a stub
  // last but does not switch it off, so it serves as a fallback.
  EXPECT_EQ(chosen(dave), "api-1");
  // A replacement takes the place its own priority gives it.
  EXPECT_TRUE(table.Replace("api-1", stubs(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "priority": 9}])")[0]));
  // The id stays api-1, but priority 9 moves it from last to first. It has no match, so it now
  // takes bob's call ahead of reg-1.
  EXPECT_EQ(order(), (std::vector<std::string>{"api-1", "reg-1", "api-3"}));
  EXPECT_EQ(chosen(bob), "api-1");
}

// A stub replaced answers in the place and under the id of the one it
// replaces, its counter at zero; a registry stub comes back at Reset.
TEST(StubTable, ReplaceKeepsIdAndPlaceAndResetBringsTheRegistryBack) {
  const char* info = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";
  auto stubs = boxsim_test::ParseStubs;
  boxsim::StubTable table;
  table.SetRegistry(stubs(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                               "reply": {"nickname": "registry"}}])"));
  table.Add(stubs(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                       "match": {"uid": "bob"}, "reply": {"nickname": "added"}}])"));
  common::UserID bob;
  bob.set_uid("bob");
  // Gives the id and the JSON of the stub that answered, so that a check can tell by the nickname
  // which version of a replaced stub was used. Each call of this lambda is a real Choose and
  // raises a hit counter, which is why the lists below are read at set points.
  auto answer = [&] {
    boxsim::StubTable::Choice c = table.Choose(Method(info), bob, {});
    return c.id + ":" + (c.stub ? c.stub->json : "");
  };
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& l : table.List()) out.push_back(l.id + ":" + std::to_string(l.hits));
    return out;
  };
  EXPECT_NE(answer().find("added"), std::string::npos);
  EXPECT_EQ(listed(), (std::vector<std::string>{"api-1:1", "reg-0:0"}));

  // Replaced with a stub that no longer matches bob: the registry's answers.
  auto other = stubs(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                          "match": {"uid": "carol"}}])");
  // The counter goes from 1 back to 0 and api-1 keeps its place before reg-0, but it now wants
  // carol, so bob's next call passes on to the registry's stub.
  ASSERT_TRUE(table.Replace("api-1", other[0]));
  EXPECT_EQ(listed(), (std::vector<std::string>{"api-1:0", "reg-0:0"}));
  EXPECT_NE(answer().find("registry"), std::string::npos);
  auto edited = stubs(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                           "reply": {"nickname": "edited"}}])");
  // reg-0 has one hit by now, from the call just above, so the zero in the next list comes from
  // the replacement.
  ASSERT_TRUE(table.Replace("reg-0", edited[0]));
  EXPECT_EQ(listed(), (std::vector<std::string>{"api-1:0", "reg-0:0"}));
  EXPECT_NE(answer().find("edited"), std::string::npos);
  // Replace never adds a stub: an id that is not in the table gives false.
  EXPECT_FALSE(table.Replace("api-9", edited[0]));
  // A quota counts the calls of the stub as it is now: a stub replaced
  // starts with its window empty.
  auto limited = stubs(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                            "quota": {"calls": 1, "perMs": 600000}}])");
  ASSERT_TRUE(table.Replace("reg-0", limited[0]));
  // The quota lets one call through in 600000 ms, which is ten minutes, long enough that the
  // window does not run out during the test. The first call passes and the second is refused
  // through "refusal". api-1 wants carol, so it does not take either call.
  EXPECT_TRUE(table.Choose(Method(info), bob, {}).refusal.ok());
  EXPECT_EQ(table.Choose(Method(info), bob, {}).refusal.code(),
            absl::StatusCode::kResourceExhausted);
  // The very same stub is put back in its own place. The next call would still be refused if the
  // old window were kept, so its success shows that the window belongs to the replacement and
  // starts empty.
  ASSERT_TRUE(table.Replace("reg-0", limited[0]));
  EXPECT_TRUE(table.Choose(Method(info), bob, {}).refusal.ok());
  ASSERT_TRUE(table.Remove("reg-0"));
  EXPECT_FALSE(table.Replace("reg-0", edited[0]));  // removed until Reset

  // Reset goes back to the stub that SetRegistry gave, not to the last replacement: the answer has
  // the nickname "registry", neither the edited text nor the stub with the quota.
  table.Reset();
  // This also shows that Reset drops added stubs. Were api-1 still in the table, it would be first
  // in the list, and its JSON would differ from that of the stub that answered.
  EXPECT_EQ(answer(), "reg-0:" + table.List()[0].stub->json);
  EXPECT_NE(answer().find("registry"), std::string::npos);
}

// A scenario of three states moves by the calls its stubs answer and by
// SetScenario; a reset puts it back, and a stub kept out by the state
// alone is the closest, saying so.
TEST(StubTable, ScenarioMovesByCallsBySetAndBackByReset) {
  const char* info = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";
  auto registry = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "scenario": "upload",
     "state": "Started", "newState": "Queued"},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "scenario": "upload",
     "state": "Queued", "newState": "Done", "match": {"uid": "bob"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "scenario": "upload",
     "state": "Done"},
    {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "scenario": "other",
     "newState": "Seen"}])");
  ASSERT_TRUE(registry.ok()) << registry.status();
  boxsim::StubTable table;
  table.SetRegistry(*registry);
  common::UserID bob, carol;
  bob.set_uid("bob");
  carol.set_uid("carol");
  auto choose = [&](const common::UserID& request) {
    return table.Choose(Method(info), request, {});
  };
  // Writes each scenario as "name=state" and a space, in the order Scenarios gives them: "other"
  // comes before "upload", although the registry names "upload" first.
  auto states = [&] {
    std::string out;
    for (const auto& s : table.Scenarios()) absl::StrAppend(&out, s.name, "=", s.state, " ");
    return out;
  };

  // A scenario begins in "Started" without being told to: no stub of "other" mentions that state,
  // and it is listed with it all the same.
  EXPECT_EQ(states(), "other=Started upload=Started ");
  // The answer and the move are one step. reg-0 applies in "Started" and leaves "upload" in
  // "Queued", so the same request would not get reg-0 again.
  EXPECT_EQ(choose(carol).id, "reg-0");
  EXPECT_EQ(states(), "other=Started upload=Queued ");
  // In "Queued" only bob's stub applies; for carol's call the stub that only
  // its state keeps out is the closest.
  boxsim::StubTable::Choice miss = choose(carol);
  EXPECT_EQ(miss.stub, nullptr);
  // reg-1 is in its right state but wants bob, while reg-0 and reg-2 are kept out by the state. Of
  // these two the earlier one is named, with both the present and the needed state.
  EXPECT_EQ(miss.closest,
            "reg-0 (scenario \"upload\" is in state \"Queued\", the stub needs \"Started\")");
  // Moves the scenario from "Queued" to "Done". reg-2 has no "newState", so from here its answers
  // leave the state as it is, whoever calls.
  EXPECT_EQ(choose(bob).id, "reg-1");
  EXPECT_EQ(choose(carol).id, "reg-2");
  EXPECT_EQ(choose(bob).id, "reg-2");  // "Done" stays
  // A stub without "state" applies in any state and still moves it.
  const auto& get = Method("cloud.zozurid.apis.sys.VersionInfoService/Get");
  // The request type is known only through the method's descriptor, so the empty message is made
  // from the generated prototype for that type.
  std::unique_ptr<google::protobuf::Message> none(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(get.input_type())->New());
  EXPECT_EQ(table.Choose(get, *none, {}).id, "reg-3");
  EXPECT_EQ(states(), "other=Seen upload=Done ");

  // Sets the state by hand and so goes back from "Done" to "Queued", a step that no stub makes.
  // The misspelt name that follows is refused and creates no new scenario.
  EXPECT_TRUE(table.SetScenario("upload", "Queued"));
  EXPECT_FALSE(table.SetScenario("uplaod", "Queued"));
  EXPECT_EQ(choose(bob).id, "reg-1");
  // The state is not checked against those the stubs name. "Lost" is accepted, and then all three
  // stubs of "upload" are kept out until the state is set again or reset.
  EXPECT_TRUE(table.SetScenario("upload", "Lost"));
  EXPECT_EQ(choose(bob).closest,
            "reg-0 (scenario \"upload\" is in state \"Lost\", the stub needs \"Started\")");

  table.Reset();
  EXPECT_EQ(states(), "other=Started upload=Started ");
  // With its first stub gone the scenario cannot leave "Started".
  EXPECT_TRUE(table.Remove("reg-0"));
  // reg-1 and reg-2 both wait for later states, and the stub that led out of "Started" is gone.
  // The report now names reg-1, the first of those still in force.
  EXPECT_EQ(choose(bob).closest,
            "reg-1 (scenario \"upload\" is in state \"Started\", the stub needs \"Queued\")");
  // A scenario that no stub in force names is neither listed nor set.
  EXPECT_TRUE(table.Remove("reg-3"));
  // reg-3 was the only stub of "other", so removing it takes the scenario away too: it cannot be
  // set, and the list holds "upload" alone.
  EXPECT_FALSE(table.SetScenario("other", "Seen"));
  EXPECT_EQ(states(), "upload=Started ");
}

// Calls at once on a stub that moves its scenario: exactly one of them
// sees the state it moves on from.
TEST(StubTable, ConcurrentCallsMoveAScenarioOnce) {
  auto registry = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "scenario": "s",
     "state": "Started", "newState": "Moved", "reply": {"version": "first"}},
    {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "later"}}])");
  ASSERT_TRUE(registry.ok()) << registry.status();
  const auto& get = Method("cloud.zozurid.apis.sys.VersionInfoService/Get");
  std::unique_ptr<google::protobuf::Message> none(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(get.input_type())->New());
  boxsim::StubTable table;
  table.SetRegistry(*registry);
  for (int round = 0; round < 20; ++round) {
    // Each round needs the scenario back in "Started". Without this, reg-0 would be out from the
    // second round on and the count would be 0 instead of 1.
    table.Reset();
    // Shared by the round's threads, hence atomic: "first" counts the answers from reg-0, and "go"
    // counts the threads that have started. The threads hold references to both, so they must be
    // joined before the round ends.
    std::atomic<int> first{0}, go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        ++go;
        // Waits until all eight threads are running, so that their first calls fall as close
        // together as possible. Without it an early thread could finish its calls before the next
        // one starts, and the race would not be tried.
        while (go < 8) {
        }
        // Eight threads with 20 calls each make 160 calls a round. One of them must get reg-0 and
        // move the scenario to "Moved"; the other 159 find that state and go on to the second
        // stub.
        for (int i = 0; i < 20; ++i) {
          if (table.Choose(get, *none, {}).id == "reg-0") ++first;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Read only after the joins, so the count is final. A count of 2 or more would mean that
    // checking the state and moving it were not one step; 0 would mean that nobody saw "Started".
    ASSERT_EQ(first, 1) << "round " << round;
  }
}

// The table looks stubs up by the value of one key of their match; the
// order in which they are tried stays that of the list.
TEST(StubTable, LookupByValueKeepsTheOrder) {
  auto stubs = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "bob"},
     "times": 1},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {},
     "metadata": {"x-zdlapi-uid": "eve"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "bob"},
     "times": 1},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "bob"}},
    {"method": "cloud.zozurid.apis.common.UserManager/ChangeRole",
     "match": {"role": 1, "uid": "bob"}},
    {"method": "cloud.zozurid.apis.common.UserManager/ChangeRole",
     "match": {"uid": "bob", "role": "ROLE_NORMAL"}},
    {"method": "cloud.zozurid.apis.common.MessageService/QueryMessage", "match": {"id": 0}},
    {"method": "cloud.zozurid.apis.common.MessageService/QueryMessage", "match": {"id": 7}},
    {"method": "cloud.zozurid.apis.common.BoxService/ChangePowerLed",
     "match": {"power_led": true}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/ConfigQueue",
     "match": {"config": {"max_parallel": 4}, "id": {"id": "q"}}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/ConfigQueue",
     "match": {"config": {"max_parallel": 4}}}])");
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  // Which stubs an index serves, and by what.
  const struct {
    size_t stub;
    // The key by its JSON name, as power_led gives "powerLed". Where a match has several plain
    // values the one written first is used: stub 4 begins with role and stub 5 with uid. It is
    // empty when no index serves the stub, as for the empty match of stub 1 and the nested objects
    // of stub 9.
    const char* key;
    // The value in canonical form behind a letter for its kind: "s" for a text or an enum's name,
    // "n" for a number, "t" for true. Role 1 thus becomes "sROLE_ADMIN", the same as if the stub
    // had named it.
    const char* value;
  } indexed[] = {{0, "uid", "sbob"}, {1, "", ""},      {4, "role", "sROLE_ADMIN"},
                 {5, "uid", "sbob"}, {6, "id", "n0"},  {8, "powerLed", "t"},
                 {9, "", ""}};
  for (const auto& c : indexed) {
    EXPECT_EQ((*stubs)[c.stub]->index_key, c.key) << c.stub;
    EXPECT_EQ((*stubs)[c.stub]->index_value, c.value) << c.stub;
  }

  boxsim::StubTable table;
  table.SetRegistry(*stubs);
  const auto& info = Method("cloud.zozurid.apis.common.UserManager/QueryUserInfo");
  common::UserID bob;
  bob.set_uid("bob");
  const boxsim::Metadata as_eve = {{"x-zdlapi-uid", "eve"}};
  // Spent with "times", a stub gives way to the next in order: an earlier
  // stub that no index serves beats a later one that one does.
  EXPECT_EQ(table.Choose(info, bob, as_eve).id, "reg-0");
  // reg-0 has spent its one answer. reg-1 has no indexed key but fits the metadata, and it stands
  // before reg-2, which the index would find for "bob". The lookup has to merge both kinds by
  // their place in the list.
  EXPECT_EQ(table.Choose(info, bob, as_eve).id, "reg-1");
  // Without the metadata reg-1 is out, so reg-2 gives its single answer. After that reg-3, which
  // has no "times", answers as often as it is asked.
  EXPECT_EQ(table.Choose(info, bob, {}).id, "reg-2");
  EXPECT_EQ(table.Choose(info, bob, {}).id, "reg-3");
  EXPECT_EQ(table.Choose(info, bob, {}).id, "reg-3");
  common::UserID carol;
  carol.set_uid("carol");
  boxsim::StubTable::Choice none = table.Choose(info, carol, {});
  EXPECT_EQ(none.stub, nullptr);
  // A lookup for "carol" finds no indexed stub, and yet the report names one that wants "bob", so
  // the near miss is not limited to what the index finds. reg-0 is also spent by now, but the
  // differing uid is the reason given.
  EXPECT_EQ(none.closest, "reg-0 (match.uid is \"bob\", the request has \"carol\")");
  // Added stubs, indexed or not, come before the registry's.
  auto added = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "carol"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo"}])");
  ASSERT_TRUE(added.ok());
  table.Add(*added);
  EXPECT_EQ(table.Choose(info, carol, {}).id, "api-1");
  EXPECT_EQ(table.Choose(info, bob, {}).id, "api-2");
  EXPECT_TRUE(table.Remove("api-2"));
  // Many stubs stand before the answer: api-1 wants carol, reg-0 and reg-2 are spent, and reg-1
  // needs metadata that this call lacks. reg-3 is the first that fits.
  EXPECT_EQ(table.Choose(info, bob, {}).id, "reg-3");

  // Enums given by number, zero values, numbers, booleans and nested
  // matches, each looked up by its canonical form.
  common::ChangeRoleReqeust role;
  role.set_uid("bob");
  role.set_role(common::ROLE_ADMIN);
  EXPECT_EQ(table.Choose(Method("cloud.zozurid.apis.common.UserManager/ChangeRole"), role, {}).id,
            "reg-4");
  // reg-4 fits the uid but not the role. reg-5 is indexed by uid alone, so its role still has to
  // be compared after the lookup.
  role.set_role(common::ROLE_NORMAL);
  EXPECT_EQ(table.Choose(Method("cloud.zozurid.apis.common.UserManager/ChangeRole"), role, {}).id,
            "reg-5");
  const auto& query = Method("cloud.zozurid.apis.common.MessageService/QueryMessage");
  common::MessageActionRequest message;
  // The id was not set, so it reads as 0 and must be found under "n0", the index value of reg-6.
  // An id of 8 finds neither stub, and the report gives both numbers without quotes.
  EXPECT_EQ(table.Choose(query, message, {}).id, "reg-6");
  message.set_id(7);
  EXPECT_EQ(table.Choose(query, message, {}).id, "reg-7");
  message.set_id(8);
  EXPECT_EQ(table.Choose(query, message, {}).closest,
            "reg-6 (match.id is 0, the request has 8)");
  const auto& led = Method("cloud.zozurid.apis.common.BoxService/ChangePowerLed");
  common::ChangePowerLedRequest on;
  // An unset bool is false, and the only stub for this method wants true. It must not be taken
  // merely because the field was left out.
  EXPECT_EQ(table.Choose(led, on, {}).id, "");
  on.set_power_led(true);
  EXPECT_EQ(table.Choose(led, on, {}).id, "reg-8");
  const auto& config = Method("cloud.zozurid.apis.common.FileTransferService/ConfigQueue");
  common::TaskQueueConfigReq c;
  c.mutable_config()->set_max_parallel(4);
  c.mutable_config()->set_max_rate(9);
  // reg-9 comes first but also needs id "q", which this request does not have yet, so reg-10
  // answers. Once the id is set both apply and the earlier one wins. max_rate is in neither match.
  EXPECT_EQ(table.Choose(config, c, {}).id, "reg-10");
  c.mutable_id()->set_id("q");
  EXPECT_EQ(table.Choose(config, c, {}).id, "reg-9");
}

// Stubs read in one list come out as each read alone, and a bad one among
// good ones of its type is named as alone.
TEST(Stubs, ReadTogetherAsAlone) {
  // Three entries share one reply type and a streaming method of another type stands between them.
  // Reading the list must keep each reply with its own entry even where entries of one type are
  // handled together.
  const std::vector<std::string> entries = {
      R"({"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
          "match": {"uid": "a"}, "reply": {"uid": "a", "role": 1, "phone_number": ["1"]}})",
      R"({"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
          "match": {"uid": "b"}, "reply": {"nickname": "B\u00e9"}})",
      R"({"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
          "match": {"id": "t"}, "replies": [{"fileName": "x"}, {"status": "Finished"}]})",
      R"({"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo"})"};
  // The closing bracket is left off so that the list can be used twice: closed as it is for the
  // good case, and with a bad entry added for the failing one.
  std::string list = "[";
  // A size above 1 means that something follows the opening bracket, so a comma goes before each
  // entry but the first.
  for (const auto& e : entries) list += (list.size() > 1 ? "," : "") + e;
  auto together = boxsim::Stubs::Parse(list + "]");
  ASSERT_TRUE(together.ok()) << together.status();
  for (size_t i = 0; i < entries.size(); ++i) {
    auto alone = boxsim::Stubs::Parse("[" + entries[i] + "]");
    ASSERT_TRUE(alone.ok()) << alone.status();
    // The stub at place i of the list is compared with the one at place 0 of a list that holds the
    // same entry alone. Replies, their JSON, the entry's text, the index value and the match must
    // all agree.
    const boxsim::Stub &t = *(*together)[i], &a = *(*alone)[0];
    EXPECT_EQ(t.replies, a.replies) << i;
    EXPECT_EQ(t.ReplyJson(), a.ReplyJson()) << i;
    EXPECT_EQ(t.json, a.json) << i;
    EXPECT_EQ(t.index_value, a.index_value) << i;
    EXPECT_EQ(t.match == nullptr, a.match == nullptr) << i;
    if (t.match != nullptr) EXPECT_TRUE(*t.match == *a.match) << i;
  }
  // Checks the form itself, not only that both readings agree: role 1 is shown by its name and
  // phone_number by its JSON name, although the entry was written with the number and the schema's
  // name.
  EXPECT_EQ((*together)[0]->ReplyJson(),
            (std::vector<std::string>{R"({"uid":"a","role":"ROLE_ADMIN","phoneNumber":["1"]})"}));
  // The bad entry follows three good ones of the same method and one of another, so its place in
  // the whole list is 4. An index counted per type would be 3.
  auto bad = boxsim::Stubs::Parse(list + R"(, {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                                               "reply": {"role": "ROLE_KING"}}])");
  ASSERT_FALSE(bad.ok());
  // The first 55 characters end one letter before the end of "UserInfo". They cover the place and
  // the type, and leave the rest of the message out of the comparison.
  EXPECT_EQ(std::string(bad.status().message()).substr(0, 55),
            "stubs[4].reply: not a cloud.zozurid.apis.common.UserInf");
}

// Each case puts one bad entry into an otherwise good registry and checks the start of the error.
// The stub cases follow a good stub, so the place named must be stubs[1]; a message that always
// said stubs[0] would fail.
TEST(Stubs, BadStubsAndAppAreRefusedWithTheirPlace) {
  // This method answers with one message, and the one below streams its replies. Several rules
  // depend on the difference: "reply" belongs to the first kind, "replies" and "hold" to the
  // second.
  const std::string get = R"("method": "cloud.zozurid.apis.sys.VersionInfoService/Get")";
  const std::string task = R"("method": "cloud.zozurid.apis.common.FileTransferService/QueryTask")";
  const struct {
    std::string entry;  // one entry of "stubs" after a good one, or a whole "app"
    const char* error;  // the message after "r.json: "
    // True when the entry is a whole "app" rather than a stub. The default lets the stub cases
    // leave it out.
    bool app = false;
  } cases[] = {
      {"{" + get + R"(, "reply": {"versionz": "1"}})",
       "stubs[1].reply: no field \"versionz\" in cloud.zozurid.apis.sys.VersionInfo"},
      {"{" + get + R"(, "reply": {"version": 5}})",
       "stubs[1].reply: not a cloud.zozurid.apis.sys.VersionInfo: "},
      {"{" + get + R"(, "reply": []})",
       "stubs[1].reply: must be an object (a cloud.zozurid.apis.sys.VersionInfo), not an array"},
      {R"({"method": "cloud.zozurid.apis.sys.VersionInfoService/Got"})",
       "stubs[1].method: the gateway serves no method \"cloud.zozurid.apis.sys.VersionInfoService/Got\"; "
       "did you mean \"cloud.zozurid.apis.sys.VersionInfoService/Get\"?"},
      {R"({"method": "cloud.zozurid.apis.localdevice.NotificationService/Notify"})",
       "stubs[1].method: the gateway serves no method "
       "\"cloud.zozurid.apis.localdevice.NotificationService/Notify\" (write "
       "\"package.Service/Rpc\", for example \"cloud.zozurid.apis.sys.VersionInfoService/Get\")"},
      {R"({"reply": {}})", "stubs[1]: \"method\" is missing or empty"},
      {"{" + get + R"(, "replies": [{}]})",
       "stubs[1].replies: cloud.zozurid.apis.sys.VersionInfoService/Get answers with one message: "
       "give it as \"reply\""},
      {"{" + task + R"(, "reply": {}})",
       "stubs[1].reply: cloud.zozurid.apis.common.FileTransferService/QueryTask streams its "
       "replies: give them as \"replies\", a list"},
      {"{" + task + R"(, "replies": [{}, {"status": "Lost"}]})",
       "stubs[1].replies[1]: not a cloud.zozurid.apis.common.Task: "},
      {"{" + task + R"(, "replies": [{"info": {"totl": 1}}]})",
       "stubs[1].replies[0].info: no field \"totl\" in cloud.zozurid.apis.common.TransmitInfo"},
      {"{" + task + R"(, "match": {"idd": "t1"}})",
       "stubs[1].match: no field \"idd\" in cloud.zozurid.apis.common.TaskID"},
      {"{" + task + R"(, "error": {"code": "BROKEN"}})",
       "stubs[1].error: \"code\" must name a gRPC status other than OK (CANCELLED, UNKNOWN, "
       "INVALID_ARGUMENT, DEADLINE_EXCEEDED, NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED, "
       "RESOURCE_EXHAUSTED, FAILED_PRECONDITION, ABORTED, OUT_OF_RANGE, UNIMPLEMENTED, INTERNAL, "
       "UNAVAILABLE, DATA_LOSS, UNAUTHENTICATED) or be its number 1 to 16"},
      {"{" + get + R"(, "reply": {}, "error": {"code": "ABORTED"}})",
       "stubs[1]: a method that answers with one message takes a \"reply\" or an \"error\", not "
       "both"},
      {"{" + get + R"(, "delayMs": -1})",
       "stubs[1].delayMs: must be a whole number of milliseconds from 0 to 600000"},
      {"{" + get + R"(, "replay": {}})",
       "stubs[1]: unknown key \"replay\" (known keys: \"method\", \"match\", \"metadata\", "
       "\"times\", \"priority\", \"reply\", \"replies\", \"error\", \"header\", \"trailer\", \"delayMs\", "
       "\"chance\", \"breakAfter\", \"messageDelayMs\", \"quota\", \"scenario\", \"state\", "
       "\"newState\", \"hold\")"},
      {"{" + get + R"(, "hold": true})",
       "stubs[1].hold: cloud.zozurid.apis.sys.VersionInfoService/Get answers with one message: "
       "only a stream is held open"},
      {"{" + task + R"(, "hold": true, "error": {"code": "ABORTED"}})",
       "stubs[1].hold: a stream held open ends as the test ends it: give no \"error\""},
      {"{" + task + R"(, "replies": [{}], "hold": true, "breakAfter": 1})",
       "stubs[1].hold: a stream held open ends as the test ends it: give no \"breakAfter\""},
      {"{" + task + R"(, "hold": 1})", "stubs[1]: \"hold\" must be true or false, not a number"},
      {"{" + get + R"(, "state": "Queued"})",
       "stubs[1].state: needs \"scenario\", the scenario whose state it names"},
      {"{" + get + R"(, "newState": "Queued"})",
       "stubs[1].newState: needs \"scenario\", the scenario whose state it names"},
      {"{" + get + R"(, "scenario": ""})", "stubs[1].scenario: must be 1 to 200 printable characters"},
      {"{" + get + R"(, "scenario": "up", "state": 2})", "stubs[1].state: must be a text, not a number"},
      {"{" + get + R"(, "scenario": "up", "newState": "a\tb"})",
       "stubs[1].newState: must be 1 to 200 printable characters"},
      {"{" + get + R"(, "times": 0})", "stubs[1].times: must be a whole number of calls, 1 or more"},
      {"{" + get + R"(, "priority": 1.5})",
       "stubs[1].priority: must be a whole number from -2147483648 to 2147483647 (higher is tried "
       "first)"},
      {"{" + get + R"(, "priority": "9"})",
       "stubs[1].priority: must be a whole number from -2147483648 to 2147483647 (higher is tried "
       "first)"},
      {"{" + get + R"(, "priority": 2147483648})",
       "stubs[1].priority: must be a whole number from -2147483648 to 2147483647 (higher is tried "
       "first)"},
      {"{" + get + R"(, "metadata": {"X-Uid": "bob"}})",
       "stubs[1].metadata: key \"X-Uid\" is not a metadata key gRPC carries as text"},
      {"{" + get + R"(, "header": {"grpc-status": "0"}})",
       "stubs[1].header: key \"grpc-status\" is not a metadata key gRPC carries as text"},
      {"{" + get + R"(, "trailer": {"x-n": 1}})", "stubs[1].trailer.x-n: must be a text, not a number"},
      {"{" + get + R"(, "trailer": {"x-n": "a\nb"}})", "stubs[1].trailer.x-n: must be printable ASCII"},
      // One byte over what a gRPC client accepts by default (a 4 MiB text
      // takes 5 more bytes of tag and length), in a reply and in a stream.
      {"{" + get + R"(, "reply": {"version": ")" + std::string(4 << 20, 'v') + R"("}})",
       "stubs[1].reply: encodes to 4194309 bytes, more than the 4194304 bytes that a gRPC "
       "client accepts by default"},
      {"{" + task + R"(, "replies": [{}, {"fileName": ")" + std::string(4 << 20, 'f') +
           R"("}]})",
       "stubs[1].replies[1]: encodes to 4194309 bytes, more than the 4194304 bytes that a gRPC "
       "client accepts by default"},
      {R"({"permissions": ["USER_DOCUMENTS"]})",
       "app.permissions[0]: must name a permission (USER_DOCUMENT, INSTALL_PACKAGE, "
       "ACCESS_REMOVEABLE_STOREAGE, ACCESS_ENDDEVICE, ENDDEVICE_CLIPBOARD, "
       "ENDDEVICE_NETWORK_INFO, ENDDEVICE_PHOTOLIBRARY)",
       true},
  };
  for (const auto& c : cases) {
    // Cut short because two of the entries hold a text of 4 MiB, which would otherwise be printed
    // in full with each failure.
    SCOPED_TRACE(c.entry.substr(0, 200));
    // An "app" case replaces the "stubs" key altogether. In the other cases the good stub before
    // the bad one has nothing but its method, which is enough for a valid stub.
    std::string json = c.app ? R"({"users": [], "app": )" + c.entry + "}"
                             : R"({"users": [], "stubs": [{)" + get + "}, " + c.entry + "]}";
    // The name given here heads the messages. "r.json: " has 8 characters, which is the 8 in the
    // length compared below; what follows the expected text is not looked at.
    auto r = boxsim::ParseRegistry(json, "r.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
    // Type errors end with the Protocol Buffers reader's own words.
    EXPECT_EQ(std::string(r.status().message()).substr(0, 8 + strlen(c.error)),
              std::string("r.json: ") + c.error);
  }
  // Exactly the limit is accepted.
  auto r = boxsim::ParseRegistry(R"({"users": [], "stubs": [{)" + get + R"(, "reply": {"version": ")" +
                                     std::string((4 << 20) - 5, 'v') + R"("}}]})",
                                 "r.json");
  // The text has 4194299 bytes, and the field adds 1 byte of tag and 4 bytes of length, which
  // makes exactly 4194304. With the case of 4194309 above, this fixes the limit as inclusive and
  // shows that it applies to the encoded message and not to the text.
  EXPECT_TRUE(r.ok()) << r.status().message().substr(0, 200);
}

// A near miss and a value that does not fit say where and why, but never
// what a secret holds, the stub's or the call's: a field path or a metadata
// key that names a secret shows "[redacted]" for both values.
TEST(StubTable, MessagesRedactSecrets) {
  auto stubs = boxsim::Stubs::Parse(R"json([
    {"method": "cloud.zozurid.apis.common.UserManager/CheckPassword",
     "match": {"uid": "bob", "password": "right-one"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "metadata": {"x-api-key": "right-key"}},
    {"method": "cloud.zozurid.apis.common.ISCSIService/DiscoverTargets",
     "match": {"auth": {"username": "u", "password": "right-chap"}}},
    {"method": "cloud.zozurid.apis.common.MessageService/QueryMessage",
     "reply": {"createTime": "{{metadata.x-api-key}}", "id": "{{metadata.x-id}}"}},
    {"method": "cloud.zozurid.apis.common.UserManager/DeleteUser",
     "error": {"code": "NOT_FOUND", "message": "no"}, "header": {"x-token": "{{request.uid}}"}},
    {"method": "cloud.zozurid.apis.common.UserManager/CreateUser",
     "header": {"x-for": "{{request.uid}}", "x-check": "of {{request.password}}"}}])json");
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  // Secrecy goes by names and not by values. A uid is shown in quotes under x-for but redacted
  // under x-token, because there the header names a secret; x-check is redacted because its text
  // takes in the password. When the whole of auth is unset, the stub's object is printed with only
  // its password hidden.
  const struct {
    size_t stub;
    const char* request;
    boxsim::Metadata metadata;
    const char* said;  // the closest stub, or the error of a templated answer
  } cases[] = {
      {0, R"({"uid": "bob", "password": "hunter2-SECRET"})", {},
       "reg-0 (match.password is [redacted], the request has [redacted])"},
      {0, R"({"uid": "eve", "password": "hunter2-SECRET"})", {},
       "reg-0 (match.uid is \"bob\", the request has \"eve\")"},
      {1, R"({"uid": "bob"})", {{"x-api-key", "stolen-key"}},
       "reg-1 (metadata x-api-key is [redacted], the call has [redacted])"},
      {1, R"({"uid": "bob"})", {}, "reg-1 (metadata x-api-key is [redacted], the call has none)"},
      {2, R"({"auth": {"username": "u", "password": "wrong-chap"}})", {},
       "reg-2 (match.auth.password is [redacted], the request has [redacted])"},
      {2, "{}", {},
       "reg-2 (match.auth is {\"username\":\"u\",\"password\":\"[redacted]\"}, the request "
       "leaves it unset)"},
      {3, R"({"id": 7})", {{"x-api-key", "stolen-key"}},
       "stubs[3].reply.createTime: {{metadata.x-api-key}} gives [redacted]: not a value of int64"},
      {3, R"({"id": 7})", {{"x-id", "seven"}},
       "stubs[3].reply.id: {{metadata.x-id}} gives \"seven\": not a value of int64"},
      {4, R"({"uid": "b\u00e9b-SECRET"})", {},
       "stubs[4].header.x-token: \"{{request.uid}}\" gives [redacted], which is not printable "
       "ASCII (gRPC carries no other metadata text)"},
      {5, R"({"uid": "bob", "password": "p\u00e9-SECRET"})", {},
       "stubs[5].header.x-check: \"of {{request.password}}\" gives [redacted], which is not "
       "printable ASCII (gRPC carries no other metadata text)"},
      {5, R"({"uid": "b\u00e9b"})", {},
       "stubs[5].header.x-for: \"{{request.uid}}\" gives \"b\u00e9b\", which is not printable "
       "ASCII (gRPC carries no other metadata text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const boxsim::Stub& stub = *(*stubs)[c.stub];
    auto request = Request(*stub.method, c.request);
    std::string said;
    // There are two sources of messages. A stub with a template is rendered directly and the error
    // is read; any other goes through a table and the near miss is read. The first kind names
    // "stubs[N]" and the second "reg-N", both by place in the one list above.
    if (stub.templ != nullptr) {
      said = std::string(stub.templ->Render(stub, *request, c.metadata).status().message());
    } else {
      // A new table for each case, so that no counter or state is carried over from the case
      // before.
      boxsim::StubTable table;
      table.SetRegistry(*stubs);
      said = table.Choose(*stub.method, *request, c.metadata).closest;
    }
    EXPECT_EQ(said, c.said);
    // The planted secrets carry marks: "right-" in the stubs, "stolen-" in the call's metadata and
    // "SECRET" in request fields. The searches would still catch a leak if an expected text above
    // were changed to contain one.
    EXPECT_EQ(said.find("right-"), std::string::npos);
    EXPECT_EQ(said.find("stolen-"), std::string::npos);
    EXPECT_EQ(said.find("SECRET"), std::string::npos);
  }
}

}  // namespace
