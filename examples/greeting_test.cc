// greeting-test: a box application's own test suite, run against the box
// emulator and driven through the emulator's console API alone.  It tests
// Greeting (greeting.h).
//
// The whole suite runs inside one emulator, its tests at once:
//
//   zozurid-boxsim --console 127.0.0.1:0 --registry examples/registry.json \
//     -- ctest --test-dir build-examples -R '^greeting\.' -j 4 --output-on-failure
//
// Inside, ZOZURID_BOXSIM_CONSOLE holds the console's address
// (http://HOST:PORT).  Each test
//   1. opens a box of its own:    POST /api/boxes {}
//      (made as the registry says; the answer gives its id and its
//      gateway's address), and points VUZUZI_API_GATEWAY_ADDRESS at that
//      gateway, so that NewAPIGateway reaches it as it would reach a real
//      box's;
//   2. adds the stubs it needs:   POST /boxes/ID/api/stubs {"stubs": [...]}
//      (tried before the registry's; the answer lists their ids);
//   3. runs the application's code;
//   4. reads the journal:         GET /boxes/ID/api/calls?method=TEXT&wait=N
//      (answers once N calls of methods whose name holds TEXT are done)
//      and checks which calls the code made, about whom, on whose behalf
//      (x-zdlapi-uid) and what answered them;
//   5. closes its box:            DELETE /api/boxes/ID
// No test sees another's stubs, calls or devices.  Outside the emulator
// the tests are skipped.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include "greeting.h"
#include "zozurid/sdk/gateway.h"

namespace {

namespace sdk = zozurid::sdk;
using namespace std::chrono_literals;

// The text `v[key]`; "" when there is none.
std::string Text(const rapidjson::Value& v, const char* key) {
  if (!v.IsObject() || !v.HasMember(key) || !v[key].IsString()) return "";
  return v[key].GetString();
}

// A box of the emulator's: its id and its gateway's address (HOST:PORT).
struct Box {
  std::string id;
  std::string gateway;
};

// The emulator's console API, as much of it as these tests need: the
// routes of one box (/boxes/ID/api/...), and the boxes themselves.  A
// request that fails, or answers another status than expected, fails the
// test that made it.
class BoxConsole {
 public:
  // The console at `url` (http://HOST:PORT), for the box `box`.
  BoxConsole(const std::string& url, const std::string& box)
      : http_(url), api_("/boxes/" + box + "/api") {
    http_.set_read_timeout(15s);  // a journal wait takes up to 5 s
  }

  // Opens a box of its own, as the emulator's registry describes it.
  static Box OpenBox(const std::string& url) {
    httplib::Client http(url);
    rapidjson::Document answer =
        Check(http.Post("/api/boxes", "{}", "application/json"), 201);
    return Box{Text(answer, "id"), Text(answer, "gateway")};
  }

  // Closes the box: its gateway and devices stop, its memory goes.
  static void CloseBox(const std::string& url, const std::string& id) {
    httplib::Client http(url);
    Check(http.Delete(("/api/boxes/" + id).c_str()), 204);
  }

  // Adds `stubs`, a JSON list of stubs in the registry's form; returns
  // their ids ("api-1", ...), which the journal names as "stub".
  std::vector<std::string> AddStubs(const std::string& stubs) {
    rapidjson::Document answer = Check(
        http_.Post(api_ + "/stubs", "{\"stubs\": " + stubs + "}", "application/json"), 201);
    std::vector<std::string> ids;
    if (answer.HasMember("ids")) {
      for (const rapidjson::Value& id : answer["ids"].GetArray()) ids.push_back(id.GetString());
    }
    return ids;
  }

  // The journal's calls of methods whose name holds `method`, in the order
  // they started, once `n` of them are done (or after 5 s with those there
  // are then).  Each call is an object with "method", "uid" (the caller),
  // "request", "code", "message", "stub" (the stub that answered), ...
  rapidjson::Document Calls(const std::string& method, int n) {
    rapidjson::Document answer = Check(
        http_.Get(api_ + "/calls?method=" + method + "&wait=" + std::to_string(n) +
                  "&timeoutMs=5000"),
        200);
    rapidjson::Document calls(rapidjson::kArrayType);
    if (answer.HasMember("calls")) calls.CopyFrom(answer["calls"], calls.GetAllocator());
    return calls;
  }

  // Stubs, devices and journal back as the registry says.
  void Reset() { Check(http_.Post(api_ + "/reset"), 200); }

 private:
  // The answer as a JSON object (empty when there is none).
  static rapidjson::Document Check(const httplib::Result& res, int status) {
    rapidjson::Document doc;
    if (!res) {
      ADD_FAILURE() << "console: " << httplib::to_string(res.error());
    } else if (res->status != status ||
               (!res->body.empty() && doc.Parse(res->body.c_str()).HasParseError())) {
      // A refusal says why: {"error": "stubs[0].reply: no field ..."}.
      ADD_FAILURE() << "console answered " << res->status << " (want " << status
                    << "): " << res->body;
    }
    if (!doc.IsObject()) doc.SetObject();
    return doc;
  }

  httplib::Client http_;
  std::string api_;  // the path of the box's API
};

sdk::Deadline In(std::chrono::milliseconds time) {
  return std::chrono::steady_clock::now() + time;
}

class GreetingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* console = std::getenv("ZOZURID_BOXSIM_CONSOLE");
    if (console == nullptr) {
      GTEST_SKIP() << "not inside the box emulator: run the suite with "
                      "zozurid-boxsim --console 127.0.0.1:0 -- ctest ...";
    }
    url_ = console;
    box_ = BoxConsole::OpenBox(url_);
    ASSERT_FALSE(box_.id.empty());
    console_ = std::make_unique<BoxConsole>(url_, box_.id);
    // As the application dials the box: the credential files, which
    // zozurid-boxsim provides, and the gateway that the variable names,
    // this test's own box's.
    setenv("VUZUZI_API_GATEWAY_ADDRESS", box_.gateway.c_str(), 1);
    absl::StatusOr<std::unique_ptr<sdk::APIGateway>> gateway = sdk::NewAPIGateway(In(5s));
    ASSERT_TRUE(gateway.ok()) << gateway.status();
    gateway_ = *std::move(gateway);
  }

  void TearDown() override {
    gateway_.reset();
    if (!box_.id.empty()) BoxConsole::CloseBox(url_, box_.id);
  }

  std::string url_;
  Box box_;
  std::unique_ptr<BoxConsole> console_;
  std::unique_ptr<sdk::APIGateway> gateway_;
};

TEST_F(GreetingTest, GreetsByNicknameAskingOnTheUsersBehalf) {
  // "match" and "metadata": this stub answers only a request about alice
  // made on alice's behalf; any other call gets the box's own answer.
  std::vector<std::string> ids = console_->AddStubs(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "match": {"uid": "alice"}, "metadata": {"x-zdlapi-uid": "alice"},
     "reply": {"uid": "alice", "nickname": "Ally"}}
  ])");
  ASSERT_EQ(ids.size(), 1u);

  EXPECT_EQ(Greeting(*gateway_, "alice", In(5s)), "Hello, Ally!");

  rapidjson::Document calls = console_->Calls("UserManager/QueryUserInfo", 1);
  ASSERT_EQ(calls.Size(), 1u);
  const rapidjson::Value& call = calls[0];
  EXPECT_EQ(Text(call["request"], "uid"), "alice");  // the user it asked about
  EXPECT_EQ(Text(call, "uid"), "alice");             // on whose behalf (x-zdlapi-uid)
  EXPECT_EQ(Text(call, "code"), "OK");
  EXPECT_EQ(Text(call, "stub"), ids[0]);
}

TEST_F(GreetingTest, AsksAfreshEveryTime) {
  // "times": the first stub answers one call only; later calls pass it
  // over and reach the next one.  An application that kept the first
  // answer would greet a renamed user by the old name.
  std::vector<std::string> ids = console_->AddStubs(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "times": 1,
     "reply": {"uid": "alice", "nickname": "Ally"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "reply": {"uid": "alice", "nickname": "Alice B."}}
  ])");
  ASSERT_EQ(ids.size(), 2u);

  EXPECT_EQ(Greeting(*gateway_, "alice", In(5s)), "Hello, Ally!");
  EXPECT_EQ(Greeting(*gateway_, "alice", In(5s)), "Hello, Alice B.!");

  rapidjson::Document calls = console_->Calls("QueryUserInfo", 2);
  ASSERT_EQ(calls.Size(), 2u);
  EXPECT_EQ(Text(calls[0], "stub"), ids[0]);
  EXPECT_EQ(Text(calls[1], "stub"), ids[1]);
}

TEST_F(GreetingTest, FallsBackOnTheUidWhenTheBoxCannotSay) {
  struct Case {
    const char* what;
    const char* uid;
    const char* stubs;
    std::chrono::milliseconds deadline;
    const char* code;  // how the journal says the call ended
  };
  const Case cases[] = {
      {"the box fails", "alice", R"([
         {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
          "error": {"code": "UNAVAILABLE", "message": "user database busy"}}])",
       5s, "UNAVAILABLE"},
      {"no nickname", "alice", R"([
         {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
          "reply": {"uid": "alice"}}])",
       5s, "OK"},
      {"no stub: the box's own answer, from a registry without a nickname", "alice", "[]", 5s,
       "OK"},
      {"a user the box does not know: refused before any stub", "mallory", R"([
         {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
          "reply": {"nickname": "Mal"}}])",
       5s, "PERMISSION_DENIED"},
      {"the box answers after the deadline", "alice", R"([
         {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
          "delayMs": 2000, "reply": {"nickname": "Ally"}}])",
       200ms, "CANCELLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_->AddStubs(c.stubs);

    EXPECT_EQ(Greeting(*gateway_, c.uid, In(c.deadline)), std::string("Hello, ") + c.uid + "!");

    rapidjson::Document calls = console_->Calls("QueryUserInfo", 1);
    ASSERT_EQ(calls.Size(), 1u);
    EXPECT_EQ(Text(calls[0], "code"), c.code) << Text(calls[0], "message");
    console_->Reset();
  }
}

}  // namespace
