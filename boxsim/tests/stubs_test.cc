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
#include "common/box.pb.h"
#include "common/filetrans.pb.h"
#include "common/message.pb.h"
#include "common/users.pb.h"
#include "google/protobuf/util/json_util.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

namespace common = ::cloud::zozurid::apis::common;

const google::protobuf::MethodDescriptor& Method(const char* name) {
  const auto* m = boxsim::FindGatewayMethod(name);
  EXPECT_NE(m, nullptr) << name;
  return *m;
}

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
  EXPECT_EQ(boxsim::FindGatewayMethod("cloud.zozurid.apis.localdevice.NotificationService/Notify"),
            nullptr);
  EXPECT_EQ(boxsim::FindGatewayMethod("/cloud.zozurid.apis.sys.VersionInfoService/Get"),
            boxsim::FindGatewayMethod("cloud.zozurid.apis.sys.VersionInfoService/Get"));
}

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
  auto choose = [&](const auto& method, const google::protobuf::Message& request) {
    return table.Choose(method, request, {}).id;
  };

  // A key by its schema name and a 64-bit number as a number match the
  // canonical form ("maxParallel": "4"); nested objects match as subsets.
  const auto& config = Method("cloud.zozurid.apis.common.FileTransferService/ConfigQueue");
  common::TaskQueueConfigReq c;
  c.mutable_id()->set_id("q");
  c.mutable_config()->set_max_parallel(4);
  c.mutable_config()->set_max_rate(100);
  EXPECT_EQ(choose(config, c), "reg-0");
  c.mutable_config()->set_max_parallel(5);
  EXPECT_EQ(choose(config, c), "");

  // Enums by name, lists whole, null for an unset field.
  const auto& query = Method("cloud.zozurid.apis.common.FileTransferService/QueryQueue");
  common::TaskQueueQueryReq q;
  q.mutable_id()->set_id("q");
  q.mutable_id()->set_uid("someone");
  q.add_status(common::Finished);
  EXPECT_EQ(choose(query, q), "reg-1");
  q.add_status(common::Transmitting);
  EXPECT_EQ(choose(query, q), "");  // two statuses; and uid is set for stubs[2]
  q.mutable_id()->clear_uid();
  EXPECT_EQ(choose(query, q), "reg-2");

  // A zero value matches a field left at zero; a stub without match
  // applies to every request.
  const auto& info = Method("cloud.zozurid.apis.common.UserManager/QueryUserInfo");
  common::UserID uid;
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
  const boxsim::Metadata as_bob = {{"x-zdlapi-uid", "bob"}}, as_eve = {{"x-zdlapi-uid", "eve"}};
  auto choose = [&](const common::UserID& request, const boxsim::Metadata& md) {
    return table.Choose(Method(info), request, md);
  };

  EXPECT_EQ(choose(bob, as_bob).id, "reg-0");
  EXPECT_EQ(choose(bob, as_eve).closest,
            "reg-0 (metadata x-zdlapi-uid is \"bob\", the call has \"eve\")");
  EXPECT_EQ(choose(bob, {}).closest,
            "reg-0 (metadata x-zdlapi-uid is \"bob\", the call has none)");
  // "times": 1 answers once, then is passed over, and says so.
  EXPECT_EQ(choose(carol, {}).id, "reg-1");
  boxsim::StubTable::Choice again = choose(carol, {});
  EXPECT_EQ(again.stub, nullptr);
  EXPECT_EQ(again.closest, "reg-1 (answered its 1 time already)");
  EXPECT_EQ(choose(dave, {}).closest,
            "reg-0 (match.uid is \"bob\", the request has \"dave\")");

  // Added stubs come first, the newest batch first, a batch in its order.
  auto first = boxsim::Stubs::Parse(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                                        "match": {"uid": "bob"}}])");
  auto second = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "dave"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo"}])");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(table.Add(*first), (std::vector<std::string>{"api-1"}));
  EXPECT_EQ(table.Add(*second), (std::vector<std::string>{"api-2", "api-3"}));
  std::vector<std::string> order;
  for (const auto& l : table.List()) order.push_back(l.id);
  EXPECT_EQ(order, (std::vector<std::string>{"api-2", "api-3", "api-1", "reg-0", "reg-1"}));
  EXPECT_EQ(choose(dave, {}).id, "api-2");
  EXPECT_EQ(choose(bob, as_bob).id, "api-3");

  // Removed stubs are passed over; a registry stub comes back with Reset,
  // an added one does not, and every counter starts again.
  EXPECT_TRUE(table.Remove("api-3"));
  EXPECT_TRUE(table.Remove("reg-0"));
  EXPECT_FALSE(table.Remove("reg-0"));
  EXPECT_FALSE(table.Remove("api-9"));
  EXPECT_EQ(choose(bob, as_bob).id, "api-1");
  table.RemoveAdded();
  EXPECT_EQ(choose(bob, as_bob).stub, nullptr);
  table.Reset();
  EXPECT_EQ(choose(bob, as_bob).id, "reg-0");
  EXPECT_EQ(choose(carol, {}).id, "reg-1");
  order.clear();
  for (const auto& l : table.List()) order.push_back(l.id + ":" + std::to_string(l.hits));
  EXPECT_EQ(order, (std::vector<std::string>{"reg-0:1", "reg-1:1"}));
}

// A stub replaced answers in the place and under the id of the one it
// replaces, its counter at zero; a registry stub comes back at Reset.
TEST(StubTable, ReplaceKeepsIdAndPlaceAndResetBringsTheRegistryBack) {
  const char* info = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";
  auto stubs = [](const char* json) {
    auto parsed = boxsim::Stubs::Parse(json);
    EXPECT_TRUE(parsed.ok()) << parsed.status();
    return *parsed;
  };
  boxsim::StubTable table;
  table.SetRegistry(stubs(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                               "reply": {"nickname": "registry"}}])"));
  table.Add(stubs(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                       "match": {"uid": "bob"}, "reply": {"nickname": "added"}}])"));
  common::UserID bob;
  bob.set_uid("bob");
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
  ASSERT_TRUE(table.Replace("api-1", other[0]));
  EXPECT_EQ(listed(), (std::vector<std::string>{"api-1:0", "reg-0:0"}));
  EXPECT_NE(answer().find("registry"), std::string::npos);
  auto edited = stubs(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                           "reply": {"nickname": "edited"}}])");
  ASSERT_TRUE(table.Replace("reg-0", edited[0]));
  EXPECT_EQ(listed(), (std::vector<std::string>{"api-1:0", "reg-0:0"}));
  EXPECT_NE(answer().find("edited"), std::string::npos);
  EXPECT_FALSE(table.Replace("api-9", edited[0]));
  // A quota counts the calls of the stub as it is now: a stub replaced
  // starts with its window empty.
  auto limited = stubs(R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                            "quota": {"calls": 1, "perMs": 600000}}])");
  ASSERT_TRUE(table.Replace("reg-0", limited[0]));
  EXPECT_TRUE(table.Choose(Method(info), bob, {}).refusal.ok());
  EXPECT_EQ(table.Choose(Method(info), bob, {}).refusal.code(),
            absl::StatusCode::kResourceExhausted);
  ASSERT_TRUE(table.Replace("reg-0", limited[0]));
  EXPECT_TRUE(table.Choose(Method(info), bob, {}).refusal.ok());
  ASSERT_TRUE(table.Remove("reg-0"));
  EXPECT_FALSE(table.Replace("reg-0", edited[0]));  // removed until Reset

  table.Reset();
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
  auto states = [&] {
    std::string out;
    for (const auto& s : table.Scenarios()) absl::StrAppend(&out, s.name, "=", s.state, " ");
    return out;
  };

  EXPECT_EQ(states(), "other=Started upload=Started ");
  EXPECT_EQ(choose(carol).id, "reg-0");
  EXPECT_EQ(states(), "other=Started upload=Queued ");
  // In "Queued" only bob's stub applies; for carol's call the stub that only
  // its state keeps out is the closest.
  boxsim::StubTable::Choice miss = choose(carol);
  EXPECT_EQ(miss.stub, nullptr);
  EXPECT_EQ(miss.closest,
            "reg-0 (scenario \"upload\" is in state \"Queued\", the stub needs \"Started\")");
  EXPECT_EQ(choose(bob).id, "reg-1");
  EXPECT_EQ(choose(carol).id, "reg-2");
  EXPECT_EQ(choose(bob).id, "reg-2");  // "Done" stays
  // A stub without "state" applies in any state and still moves it.
  const auto& get = Method("cloud.zozurid.apis.sys.VersionInfoService/Get");
  std::unique_ptr<google::protobuf::Message> none(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(get.input_type())->New());
  EXPECT_EQ(table.Choose(get, *none, {}).id, "reg-3");
  EXPECT_EQ(states(), "other=Seen upload=Done ");

  EXPECT_TRUE(table.SetScenario("upload", "Queued"));
  EXPECT_FALSE(table.SetScenario("uplaod", "Queued"));
  EXPECT_EQ(choose(bob).id, "reg-1");
  EXPECT_TRUE(table.SetScenario("upload", "Lost"));
  EXPECT_EQ(choose(bob).closest,
            "reg-0 (scenario \"upload\" is in state \"Lost\", the stub needs \"Started\")");

  table.Reset();
  EXPECT_EQ(states(), "other=Started upload=Started ");
  // With its first stub gone the scenario cannot leave "Started".
  EXPECT_TRUE(table.Remove("reg-0"));
  EXPECT_EQ(choose(bob).closest,
            "reg-1 (scenario \"upload\" is in state \"Started\", the stub needs \"Queued\")");
  // A scenario that no stub in force names is neither listed nor set.
  EXPECT_TRUE(table.Remove("reg-3"));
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
    table.Reset();
    std::atomic<int> first{0}, go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        ++go;
        while (go < 8) {
        }
        for (int i = 0; i < 20; ++i) {
          if (table.Choose(get, *none, {}).id == "reg-0") ++first;
        }
      });
    }
    for (auto& t : threads) t.join();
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
    const char* key;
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
  EXPECT_EQ(table.Choose(info, bob, as_eve).id, "reg-1");
  EXPECT_EQ(table.Choose(info, bob, {}).id, "reg-2");
  EXPECT_EQ(table.Choose(info, bob, {}).id, "reg-3");
  EXPECT_EQ(table.Choose(info, bob, {}).id, "reg-3");
  common::UserID carol;
  carol.set_uid("carol");
  boxsim::StubTable::Choice none = table.Choose(info, carol, {});
  EXPECT_EQ(none.stub, nullptr);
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
  EXPECT_EQ(table.Choose(info, bob, {}).id, "reg-3");

  // Enums given by number, zero values, numbers, booleans and nested
  // matches, each looked up by its canonical form.
  common::ChangeRoleReqeust role;
  role.set_uid("bob");
  role.set_role(common::ROLE_ADMIN);
  EXPECT_EQ(table.Choose(Method("cloud.zozurid.apis.common.UserManager/ChangeRole"), role, {}).id,
            "reg-4");
  role.set_role(common::ROLE_NORMAL);
  EXPECT_EQ(table.Choose(Method("cloud.zozurid.apis.common.UserManager/ChangeRole"), role, {}).id,
            "reg-5");
  const auto& query = Method("cloud.zozurid.apis.common.MessageService/QueryMessage");
  common::MessageActionRequest message;
  EXPECT_EQ(table.Choose(query, message, {}).id, "reg-6");
  message.set_id(7);
  EXPECT_EQ(table.Choose(query, message, {}).id, "reg-7");
  message.set_id(8);
  EXPECT_EQ(table.Choose(query, message, {}).closest,
            "reg-6 (match.id is 0, the request has 8)");
  const auto& led = Method("cloud.zozurid.apis.common.BoxService/ChangePowerLed");
  common::ChangePowerLedRequest on;
  EXPECT_EQ(table.Choose(led, on, {}).id, "");
  on.set_power_led(true);
  EXPECT_EQ(table.Choose(led, on, {}).id, "reg-8");
  const auto& config = Method("cloud.zozurid.apis.common.FileTransferService/ConfigQueue");
  common::TaskQueueConfigReq c;
  c.mutable_config()->set_max_parallel(4);
  c.mutable_config()->set_max_rate(9);
  EXPECT_EQ(table.Choose(config, c, {}).id, "reg-10");
  c.mutable_id()->set_id("q");
  EXPECT_EQ(table.Choose(config, c, {}).id, "reg-9");
}

// Stubs read in one list come out as each read alone, and a bad one among
// good ones of its type is named as alone.
TEST(Stubs, ReadTogetherAsAlone) {
  const std::vector<std::string> entries = {
      R"({"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
          "match": {"uid": "a"}, "reply": {"uid": "a", "role": 1, "phone_number": ["1"]}})",
      R"({"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
          "match": {"uid": "b"}, "reply": {"nickname": "B\u00e9"}})",
      R"({"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
          "match": {"id": "t"}, "replies": [{"fileName": "x"}, {"status": "Finished"}]})",
      R"({"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo"})"};
  std::string list = "[";
  for (const auto& e : entries) list += (list.size() > 1 ? "," : "") + e;
  auto together = boxsim::Stubs::Parse(list + "]");
  ASSERT_TRUE(together.ok()) << together.status();
  for (size_t i = 0; i < entries.size(); ++i) {
    auto alone = boxsim::Stubs::Parse("[" + entries[i] + "]");
    ASSERT_TRUE(alone.ok()) << alone.status();
    const boxsim::Stub &t = *(*together)[i], &a = *(*alone)[0];
    EXPECT_EQ(t.replies, a.replies) << i;
    EXPECT_EQ(t.ReplyJson(), a.ReplyJson()) << i;
    EXPECT_EQ(t.json, a.json) << i;
    EXPECT_EQ(t.index_value, a.index_value) << i;
    EXPECT_EQ(t.match == nullptr, a.match == nullptr) << i;
    if (t.match != nullptr) EXPECT_TRUE(*t.match == *a.match) << i;
  }
  EXPECT_EQ((*together)[0]->ReplyJson(),
            (std::vector<std::string>{R"({"uid":"a","role":"ROLE_ADMIN","phoneNumber":["1"]})"}));
  auto bad = boxsim::Stubs::Parse(list + R"(, {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                                               "reply": {"role": "ROLE_KING"}}])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(std::string(bad.status().message()).substr(0, 55),
            "stubs[4].reply: not a cloud.zozurid.apis.common.UserInf");
}

TEST(Stubs, BadStubsAndAppAreRefusedWithTheirPlace) {
  const std::string get = R"("method": "cloud.zozurid.apis.sys.VersionInfoService/Get")";
  const std::string task = R"("method": "cloud.zozurid.apis.common.FileTransferService/QueryTask")";
  const struct {
    std::string entry;  // one entry of "stubs" after a good one, or a whole "app"
    const char* error;  // the message after "r.json: "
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
       "\"times\", \"reply\", \"replies\", \"error\", \"header\", \"trailer\", \"delayMs\", "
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
    SCOPED_TRACE(c.entry.substr(0, 200));
    std::string json = c.app ? R"({"users": [], "app": )" + c.entry + "}"
                             : R"({"users": [], "stubs": [{)" + get + "}, " + c.entry + "]}";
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
  EXPECT_TRUE(r.ok()) << r.status().message().substr(0, 200);
}

// A request of `method`'s type, from Protocol Buffers JSON.
std::unique_ptr<google::protobuf::Message> Request(const google::protobuf::MethodDescriptor& method,
                                                   const std::string& json) {
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(method.input_type())->New());
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, m.get()).ok()) << json;
  return m;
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
    if (stub.templ != nullptr) {
      said = std::string(stub.templ->Render(stub, *request, c.metadata).status().message());
    } else {
      boxsim::StubTable table;
      table.SetRegistry(*stubs);
      said = table.Choose(*stub.method, *request, c.metadata).closest;
    }
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(said.find("right-"), std::string::npos);
    EXPECT_EQ(said.find("stolen-"), std::string::npos);
    EXPECT_EQ(said.find("SECRET"), std::string::npos);
  }
}

// Each place of a templated answer filled from the request and metadata of
// the call, in the type of the field it fills.
TEST(StubTemplates, RenderFillsEachPlaceFromTheCall) {
  auto stubs = boxsim::Stubs::Parse(R"json([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "reply": {"uid": "{{request.uid}}", "nickname": "User {{request.uid}} ({{metadata.x-zdlapi-uid}})",
               "avatar": "{{\"{{\"}}{{{request.uid}}}", "role": "{{metadata.x-role}}",
               "hasAppInstallPermission": "{{metadata.x-install}}",
               "phoneNumber": ["{{metadata.x-phone}}", "555"]}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/QueryQueue",
     "replies": [{"id": {"id": "{{request.id.uid}}"}, "status": "{{request.status.1}}",
                  "fileName": "{{request.id.id}}-{{request.status.0}}"},
                 {"fileName": "plain", "mimeType": "{{request.order}}"}],
     "error": {"code": "ABORTED", "message": "queue {{request.id.id}} closed"}},
    {"method": "cloud.zozurid.apis.sys.BtrfsUtil/SubvolFindNew",
     "reply": {"gen": "{{request.gen}}", "files": ["{{request.path}}/{{request.gen}}"]}},
    {"method": "cloud.zozurid.apis.sys.DirMonitor/FindNew",
     "reply": {"token": "{{request.token}}", "files": ["{{request.token}}"]}},
    {"method": "cloud.zozurid.apis.sys.PackageManager/QueryApplication",
     "reply": {"infoList": [{"appid": "a", "unsupportedPlatforms": "{{request.deployIds}}",
                             "owner": "{{request.deployIds.1}}", "builtin": "{{request.onlyOwner}}"}]}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/CreateTask",
     "reply": {"src": "{{request.src}}", "fileName": "{{request.name}}", "size": "{{metadata.x-size}}"}},
    {"method": "cloud.zozurid.apis.common.MessageService/QueryMessage",
     "reply": {"id": "{{request.id}}", "createTime": "{{metadata.x-time}}"}}])json");
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  const struct {
    size_t stub;
    const char* request;
    boxsim::Metadata metadata;
    const char* replies;  // the journal's form, "|" between replies; or the error
  } cases[] = {
      // Exact placeholders take the type of their field (an enum by name, a
      // bool); embedded ones are text; {{"{{"}} is "{{", and in "{{{" the
      // last two open the placeholder.
      {0, R"({"uid": "bob"})",
       {{"x-zdlapi-uid", "alice"}, {"x-role", "ROLE_ADMIN"}, {"x-install", "true"}, {"x-phone", "12"}},
       R"json({"uid":"bob","nickname":"User bob (alice)","avatar":"{{{bob}","role":"ROLE_ADMIN",)json"
       R"("phoneNumber":["12","555"],"hasAppInstallPermission":true})"},
      // Absent metadata fills in nothing: empty text, the field unset, a
      // list item at its zero value.
      {0, R"({"uid": "bob"})", {},
       R"json({"uid":"bob","nickname":"User bob ()","avatar":"{{{bob}","phoneNumber":["","555"]})json"},
      {0, R"({"uid": "bob"})", {{"x-role", "ROLE_KING"}},
       "stubs[0].reply.role: {{metadata.x-role}} gives \"ROLE_KING\": not a value of "
       "cloud.zozurid.apis.common.Role"},
      {0, R"({"uid": "bob"})", {{"x-install", "yes"}},
       "stubs[0].reply.hasAppInstallPermission: {{metadata.x-install}} gives \"yes\": not a value "
       "of bool"},
      // Nested paths, list items, an enum into a text; in a stream, each
      // reply, and the error's message.
      {1, R"({"id": {"id": "q", "uid": "u"}, "status": ["Finished", "Paused"], "order": "DESC"})", {},
       R"({"id":{"id":"u"},"fileName":"q-Finished","status":"Paused"}|)"
       R"({"fileName":"plain","mimeType":"DESC"})"},
      // Past the end of a list, an unset optional field: nothing.
      {1, R"({"id": {"id": "q"}})", {}, R"({"id":{},"fileName":"q-"}|{"fileName":"plain"})"},
      // 64-bit numbers, as a number and in a text.
      {2, R"({"path": "/d", "gen": "18446744073709551615"})", {},
       R"({"files":["/d/18446744073709551615"],"gen":"18446744073709551615"})"},
      // Bytes are base64 in a text (and themselves in bytes, below).
      {3, R"({"token": "AAEC"})", {}, R"({"files":["AAEC"],"token":"[redacted]"})"},
      // A whole list, an item inside a list of messages, a set optional
      // false.
      {4, R"({"deployIds": ["x", "y"], "onlyOwner": false})", {},
       R"({"infoList":[{"appid":"a","builtin":false,"unsupportedPlatforms":["x","y"],"owner":"y"}]})"},
      {4, "{}", {}, R"({"infoList":[{"appid":"a"}]})"},
      // A whole message of the same type; metadata text into a number.
      {5, R"({"src": {"locationType": "Local", "value": "/a"}, "name": "n"})", {{"x-size", "12"}},
       R"({"src":{"locationType":"Local","value":"/a"},"fileName":"n","size":"12"})"},
      {6, R"({"id": 7})", {{"x-time", "9007199254740993"}},
       R"({"id":"7","createTime":"9007199254740993"})"},
      {6, R"({"id": 7})", {{"x-time", "abc"}},
       "stubs[6].reply.createTime: {{metadata.x-time}} gives \"abc\": not a value of int64"},
      {6, R"({"id": 7})", {{"x-time", "-1"}}, R"({"id":"7","createTime":"-1"})"},
  };
  for (const auto& c : cases) {
    const boxsim::Stub& stub = *(*stubs)[c.stub];
    SCOPED_TRACE(std::to_string(c.stub) + " " + c.request);
    ASSERT_NE(stub.templ, nullptr);
    auto request = Request(*stub.method, c.request);
    auto answer = stub.templ->Render(stub, *request, c.metadata);
    if (!answer.ok()) {
      EXPECT_EQ(answer.status().code(), absl::StatusCode::kInternal);
      EXPECT_EQ(answer.status().message(), c.replies);
      continue;
    }
    std::string got;
    for (size_t i = 0; i < answer->replies.size(); ++i) {
      got += (i > 0 ? "|" : "") + answer->reply_json[i];
      // What is sent is what the journal shows.
      std::unique_ptr<google::protobuf::Message> sent(
          google::protobuf::MessageFactory::generated_factory()
              ->GetPrototype(stub.method->output_type())
              ->New());
      ASSERT_TRUE(sent->ParseFromString(answer->replies[i]));
      EXPECT_EQ(boxsim::JournalJson(*sent), answer->reply_json[i]);
    }
    EXPECT_EQ(got, c.replies);
  }
  const boxsim::Stub& dirmon = *(*stubs)[3];
  auto token = dirmon.templ->Render(dirmon, *Request(*dirmon.method, R"({"token": "AAEC"})"), {});
  ASSERT_TRUE(token.ok()) << token.status();
  EXPECT_NE(token->replies[0].find(std::string("\x12\x03\x00\x01\x02", 5)), std::string::npos);
  auto queue = Request(*(*stubs)[1]->method, R"({"id": {"id": "q7"}})");
  auto answer = (*stubs)[1]->templ->Render(*(*stubs)[1], *queue, {});
  ASSERT_TRUE(answer.ok() && answer->error.has_value());
  EXPECT_EQ(*answer->error, absl::AbortedError("queue q7 closed"));
  // The entry as written keeps its placeholders.
  EXPECT_NE((*stubs)[0]->json.find(R"("uid":"{{request.uid}}")"), std::string::npos);
}

// Texts with escapes alone are read once, as any stub; placeholders in the
// error's message and in the header and trailer.
TEST(StubTemplates, EscapesAloneCostNothingPerCallAndMetadataIsRendered) {
  auto stubs = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get",
     "reply": {"version": "{{\"{{\"}}v}}"}, "header": {"x-a": "{{\"{{\"}}"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "error": {"code": "NOT_FOUND", "message": "no {{request.uid}}"},
     "header": {"x-plain": "p", "x-uid": "{{request.uid}}"}, "trailer": {"x-by": "{{metadata.x-by}}"}}])");
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  const boxsim::Stub& plain = *(*stubs)[0];
  EXPECT_EQ(plain.templ, nullptr);
  EXPECT_EQ(plain.ReplyJson(), (std::vector<std::string>{R"({"version":"{{v}}"})"}));
  EXPECT_EQ(plain.header, (boxsim::Metadata{{"x-a", "{{"}}));

  const boxsim::Stub& templated = *(*stubs)[1];
  ASSERT_NE(templated.templ, nullptr);
  auto bob = Request(*templated.method, R"({"uid": "bob"})");
  auto answer = templated.templ->Render(templated, *bob, {{"x-by", "me"}});
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->error, absl::NotFoundError("no bob"));
  EXPECT_EQ(answer->header, (boxsim::Metadata{{"x-plain", "p"}, {"x-uid", "bob"}}));
  EXPECT_EQ(answer->trailer, (boxsim::Metadata{{"x-by", "me"}}));
  // gRPC carries only printable ASCII in a metadata text.
  auto bad = Request(*templated.method, R"({"uid": "b\u00e9b"})");
  answer = templated.templ->Render(templated, *bad, {});
  EXPECT_EQ(answer.status(),
            absl::InternalError("stubs[1].header.x-uid: \"{{request.uid}}\" gives \"b\u00e9b\", "
                                "which is not printable ASCII (gRPC carries no other metadata "
                                "text)"));
}

// A rendered reply or text may not pass the 4 MiB that a gRPC client
// accepts: rendering stops at the place that would pass it, and the call
// ends with INTERNAL naming it.
TEST(StubTemplates, RenderingStopsAtTheReplyLimit) {
  auto repeat = [](const std::string& s, int n, const std::string& between) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? between : "") + s;
    return out;
  };
  const std::string info = R"("method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo")";
  const std::string uids = repeat("{{request.uid}}", 100, "");
  auto stubs = boxsim::Stubs::Parse(absl::StrCat(
      "[{", info, R"(, "reply": {"nickname": ")", uids, R"("}},)",
      "{", info, R"(, "reply": {"phoneNumber": [)", repeat(R"("{{request.uid}}")", 100, ","),
      "]}},",
      "{", info, R"(, "reply": {"nickname": ")", repeat("{{request.uid}}", 60, ""), R"("}},)",
      "{", info, R"(, "error": {"code": "NOT_FOUND", "message": ")", uids, R"("}},)",
      "{", info, R"(, "header": {"x-uid": ")", uids, R"("}}])"));
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  // 100 times 60,000 bytes would be 6 MB; the 70th item passes 4 MiB.
  auto request = Request(Method("cloud.zozurid.apis.common.UserManager/QueryUserInfo"),
                         R"({"uid": ")" + std::string(60000, 'u') + R"("})");
  const struct {
    size_t stub;
    std::string where;  // the place named; empty: the answer fits
  } cases[] = {
      {0, "stubs[0].reply.nickname"},
      {1, "stubs[1].reply.phoneNumber[69]"},
      {2, ""},  // 3.6 MB
      {3, "stubs[3].error.message"},
      {4, "stubs[4].header.x-uid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stub);
    const boxsim::Stub& stub = *(*stubs)[c.stub];
    auto answer = stub.templ->Render(stub, *request, {});
    if (c.where.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.status();
      EXPECT_EQ(answer->replies[0].size(), 3600000u + 5);  // and the field's tag and length
      continue;
    }
    EXPECT_EQ(answer.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(answer.status().message(),
              c.where + ": rendered, the " + (c.stub < 3 ? "reply" : "text") +
                  " would take more than the 4194304 bytes that a gRPC client accepts by "
                  "default; rendering stopped there");
  }
}

TEST(StubTemplates, BadPlaceholdersAreRefusedWithTheirPlace) {
  const std::string info = R"("method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo")";
  const std::string queue = R"("method": "cloud.zozurid.apis.common.FileTransferService/QueryQueue")";
  const std::string forms =
      R"(write {{request.PATH}}, {{metadata.KEY}}, or {{"{{"}} for a literal "{{")";
  const struct {
    std::string entry;
    std::string error;
  } cases[] = {
      {"{" + info + R"(, "reply": {"nickname": "{{request.uidd}}"}})",
       R"(stubs[0].reply.nickname: {{request.uidd}}: no field "uidd" in cloud.zozurid.apis.common.UserID)"},
      {"{" + info + R"(, "reply": {"nickname": "hi {{reqest.uid}}"}})",
       R"(stubs[0].reply.nickname: "{{reqest.uid}}" is not a placeholder: )" + forms},
      {"{" + info + R"(, "reply": {"phoneNumber": ["{{request.uid}", "x"]}})",
       R"(stubs[0].reply.phoneNumber[0]: "{{" without "}}" in "{{request.uid}": )" + forms},
      {"{" + info + R"(, "reply": {"nickname": "{{metadata.X-Uid}}"}})",
       R"(stubs[0].reply.nickname: {{metadata.X-Uid}}: "X-Uid" is not a metadata key (lower-case )"
       R"(letters, digits, "-", "_", "."))"},
      {"{" + info + R"(, "reply": {"nickname": "{{request.uid.x}}"}})",
       R"(stubs[0].reply.nickname: {{request.uid.x}}: uid is a string, which has no field "x")"},
      // A reply with placeholders is still checked against its type.
      {"{" + info + R"(, "reply": {"uid": "{{request.uid}}", "nicknamez": "x"}})",
       R"(stubs[0].reply: no field "nicknamez" in cloud.zozurid.apis.common.UserInfo)"},
      {"{" + info + R"(, "error": {"code": "NOT_FOUND", "message": "no {{request.uidd}}"}})",
       R"(stubs[0].error.message: {{request.uidd}}: no field "uidd" in cloud.zozurid.apis.common.UserID)"},
      {"{" + info + R"(, "trailer": {"x-u": "{{request}}"}})",
       R"(stubs[0].trailer.x-u: "{{request}}" is not a placeholder: )" + forms},
      // Values that can never fit their place.
      {"{" + queue + R"(, "replies": [{"fileName": "{{request.status.first}}"}]})",
       R"(stubs[0].replies[0].fileName: {{request.status.first}}: "first" is not an index of )"
       R"(status, a repeated cloud.zozurid.apis.common.TaskStatus (0, 1, ...))"},
      {"{" + queue + R"(, "replies": [{}, {"size": "{{request.id}}"}]})",
       R"(stubs[0].replies[1].size: {{request.id}} (cloud.zozurid.apis.common.TaskQueueID) )"
       R"(cannot fill int64)"},
      {"{" + queue + R"(, "replies": [{"fileName": "{{request.status}}"}]})",
       R"(stubs[0].replies[0].fileName: {{request.status}} (repeated )"
       R"(cloud.zozurid.apis.common.TaskStatus) cannot fill string)"},
      {"{" + queue + R"(, "replies": [{"size": "{{request.order}}"}]})",
       R"(stubs[0].replies[0].size: {{request.order}} (cloud.zozurid.apis.common.Order) cannot )"
       R"(fill int64)"},
      {"{" + queue + R"(, "replies": [{"id": "{{request.id}}"}]})",
       R"(stubs[0].replies[0].id: {{request.id}} (cloud.zozurid.apis.common.TaskQueueID) cannot )"
       R"(fill cloud.zozurid.apis.common.TaskID)"},
      {"{" + queue + R"(, "replies": [{"fileName": "queue {{request.id}}"}]})",
       R"(stubs[0].replies[0].fileName: {{request.id}} (cloud.zozurid.apis.common.TaskQueueID) )"
       R"(cannot be part of a text)"},
      {"{" + queue + R"(, "replies": [{"info": "x{{request.id.id}}"}]})",
       R"(stubs[0].replies[0].info: a text cannot fill cloud.zozurid.apis.common.TransmitInfo; )"
       R"(only a text that is one placeholder can)"},
      {"{" + queue + R"(, "header": {"x-s": "{{request.status}}"}})",
       R"(stubs[0].header.x-s: {{request.status}} (repeated cloud.zozurid.apis.common.TaskStatus) )"
       R"(cannot fill a text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto stubs = boxsim::Stubs::Parse("[" + c.entry + "]");
    ASSERT_FALSE(stubs.ok());
    EXPECT_EQ(stubs.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(stubs.status().message(), c.error);
  }
}

}  // namespace

namespace {

// What a capture writes with EscapeTemplate is read back as the very text,
// with nothing left to fill in per call.
TEST(StubTemplates, EscapedTextsReadBackAsTheyCame) {
  for (const char* text : {"{{", "{{{", "a{{b}}c", "{{\"{{\"}}", "{{request.uid}}", "}}{{{{x"}) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartArray();
    w.StartObject();
    w.Key("method");
    w.String("cloud.zozurid.apis.common.UserManager/QueryUserInfo");
    w.Key("reply");
    w.StartObject();
    w.Key("nickname");
    std::string escaped = boxsim::EscapeTemplate(text);
    w.String(escaped.c_str());
    w.EndObject();
    w.EndObject();
    w.EndArray();
    auto stubs = boxsim::Stubs::Parse(buf.GetString());
    ASSERT_TRUE(stubs.ok()) << text << ": " << stubs.status();
    const boxsim::Stub& stub = *(*stubs)[0];
    EXPECT_TRUE(stub.templ == nullptr || stub.templ->empty()) << text;
    cloud::zozurid::apis::common::UserInfo reply;
    ASSERT_TRUE(reply.ParseFromString(stub.replies[0])) << text;
    EXPECT_EQ(reply.nickname(), text);
  }
}

}  // namespace
