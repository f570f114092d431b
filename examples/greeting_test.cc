// greeting-test: a box application's own test suite, run against the box
// emulator with its test library (zozurid/boxsim/testing.h).  It tests
// Greeting (greeting.h).
//
// Each test opens a fresh box of its own (TestBox::Open), points the kit at
// it, adds the stubs it needs, runs the application's code, and checks the
// calls the code made; the box closes with the test.  No test sees another's
// stubs, calls or devices, so the tests may run at once:
//
//   zozurid-boxsim --console 127.0.0.1:0 -- ctest --test-dir build-examples -R '^greeting\.' -j 4
//
// runs the whole suite inside one emulator (whose console
// ZOZURID_BOXSIM_CONSOLE names), and the program alone,
//
//   build-examples/greeting-test
//
// starts an emulator for itself when none is around, and stops it at its end.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/users.pb.h"
#include "greeting.h"
#include "zozurid/boxsim/testing.h"
#include "zozurid/boxsim/testing_gtest.h"
#include "zozurid/sdk/gateway.h"

namespace {

namespace sdk = zozurid::sdk;
namespace common = cloud::zozurid::apis::common;
using namespace std::chrono_literals;
using zozurid::boxsim::Exactly;
using zozurid::boxsim::Holds;
using zozurid::boxsim::Method;
using zozurid::boxsim::TestBox;

constexpr char kQueryUserInfo[] = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";

// The box the tests run on: one user, alice, and no stubs.
constexpr char kRegistry[] = R"({"users": [{"uid": "alice"}]})";

sdk::Deadline In(std::chrono::milliseconds time) {
  return std::chrono::steady_clock::now() + time;
}

common::UserID User(const std::string& uid) {
  common::UserID id;
  id.set_uid(uid);
  return id;
}

common::UserInfo Info(const std::string& uid, const std::string& nickname) {
  common::UserInfo info;
  info.set_uid(uid);
  info.set_nickname(nickname);
  return info;
}

class GreetingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<TestBox>> box = TestBox::Open(kRegistry);
    ASSERT_TRUE(box.ok()) << box.status();
    box_ = *std::move(box);
    // As the application dials the box: VUZUZI_API_GATEWAY_ADDRESS names
    // this test's own box's gateway (each test case is a process of its own
    // under ctest).
    box_->SetProcessGateway();
    absl::StatusOr<std::unique_ptr<sdk::APIGateway>> gateway = sdk::NewAPIGateway(In(5s));
    ASSERT_TRUE(gateway.ok()) << gateway.status();
    gateway_ = *std::move(gateway);
  }

  void TearDown() override {
    gateway_.reset();
    // Every call answered, every stub used.
    if (box_) EXPECT_TRUE(Holds(box_->Forgotten()));
  }

  std::unique_ptr<TestBox> box_;
  std::unique_ptr<sdk::APIGateway> gateway_;
};

TEST_F(GreetingTest, GreetsByNicknameAskingOnTheUsersBehalf) {
  // Match and Uid: this stub answers only a request about alice made on
  // alice's behalf; any other call gets the box's own answer.
  ASSERT_TRUE(Holds(box_->Stub(
      Method(kQueryUserInfo).Match(User("alice")).Uid("alice").Reply(Info("alice", "Ally")))));

  EXPECT_EQ(Greeting(*gateway_, "alice", In(5s)), "Hello, Ally!");

  EXPECT_TRUE(Holds(
      box_->Verify(Method(kQueryUserInfo).Match(User("alice")).Uid("alice"), Exactly(1))));
}

TEST_F(GreetingTest, AsksAfreshEveryTime) {
  // Times: the first stub answers one call only; later calls pass it over
  // and reach the next one.  An application that kept the first answer
  // would greet a renamed user by the old name.  Each stub added goes
  // before those there are.
  absl::StatusOr<std::string> later =
      box_->Stub(Method(kQueryUserInfo).Reply(Info("alice", "Alice B.")));
  absl::StatusOr<std::string> first =
      box_->Stub(Method(kQueryUserInfo).Times(1).Reply(Info("alice", "Ally")));
  ASSERT_TRUE(later.ok() && first.ok());

  EXPECT_EQ(Greeting(*gateway_, "alice", In(5s)), "Hello, Ally!");
  EXPECT_EQ(Greeting(*gateway_, "alice", In(5s)), "Hello, Alice B.!");

  absl::StatusOr<std::vector<zozurid::boxsim::Call>> calls = box_->WaitForCalls(2, "QueryUserInfo");
  ASSERT_TRUE(calls.ok()) << calls.status();
  EXPECT_EQ((*calls)[0].stub, *first);
  EXPECT_EQ((*calls)[1].stub, *later);
}

TEST_F(GreetingTest, FallsBackOnTheUidWhenTheBoxCannotSay) {
  struct Case {
    const char* what;
    const char* uid;
    std::optional<Method> stub;
    std::chrono::milliseconds deadline;
    absl::StatusCode code;  // how the journal says the call ended
  };
  const Case cases[] = {
      {"the box fails", "alice",
       Method(kQueryUserInfo).Error(absl::StatusCode::kUnavailable, "user database busy"), 5s,
       absl::StatusCode::kUnavailable},
      {"no nickname", "alice", Method(kQueryUserInfo).Reply(Info("alice", "")), 5s,
       absl::StatusCode::kOk},
      {"no stub: the box's own answer, from a registry without a nickname", "alice",
       std::nullopt, 5s, absl::StatusCode::kOk},
      {"a user the box does not know: refused before any stub", "mallory",
       Method(kQueryUserInfo).Reply(Info("", "Mal")), 5s, absl::StatusCode::kPermissionDenied},
      {"the box answers after the deadline", "alice",
       Method(kQueryUserInfo).Delay(absl::Seconds(2)).Reply(Info("alice", "Ally")), 200ms,
       absl::StatusCode::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stub) ASSERT_TRUE(Holds(box_->Stub(*c.stub)));

    EXPECT_EQ(Greeting(*gateway_, c.uid, In(c.deadline)), std::string("Hello, ") + c.uid + "!");

    absl::StatusOr<std::vector<zozurid::boxsim::Call>> calls =
        box_->WaitForCalls(1, "QueryUserInfo");
    ASSERT_TRUE(calls.ok()) << calls.status();
    EXPECT_EQ((*calls)[0].code, c.code) << (*calls)[0].message;
    ASSERT_TRUE(Holds(box_->Reset()));
  }
}

}  // namespace
