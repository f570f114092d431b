// For GoogleTest: a fixture with a fresh box per test, and GoogleTest's
// reading of the test library's results (testing.h itself needs no
// GoogleTest).
//
//   class BackupTest : public zozurid::boxsim::BoxTest {};
//
//   TEST_F(BackupTest, ReportsTheVersion) {
//     ASSERT_TRUE(Holds(box().Stub(Method(...).Reply(info))));
//     ... run the code under test: the kit's NewAPIGateway reaches box() ...
//     EXPECT_TRUE(Holds(box().Verify(Method(...), Exactly(1))));
//   }  // the fixture checks box().Forgotten(), then closes the box
//
//   EXPECT_TRUE(Holds(box->Verify(Method(...), Exactly(1))));
//   ASSERT_TRUE(Holds(box->Stub(Method(...).Reply(info))));
//
// A failure shows the status, whose message says what differed:
//
//   Value of: Holds(box->Verify(...))
//     Actual: false (FAILED_PRECONDITION: verify: expected exactly 1 call of ...
//     closest: call 2 (uid "carol", ...): match.uid is "alice", the request has "carol")
#ifndef ZOZURID_BOXSIM_TESTING_GTEST_H_
#define ZOZURID_BOXSIM_TESTING_GTEST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "zozurid/boxsim/testing.h"

namespace zozurid::boxsim {

// Success when `status` is OK; otherwise a failure that shows it.
inline ::testing::AssertionResult Holds(const absl::Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status;
}

template <class T>
::testing::AssertionResult Holds(const absl::StatusOr<T>& result) {
  return Holds(result.status());
}

// A fresh box for each test.  SetUp opens it (of Registry(), with Seed():
// by default the emulator's registry and ZOZURID_BOXSIM_SEED or a random
// seed) and points the kit's NewAPIGateway at it (SetProcessGateway);
// every failure of the test names the box and its seed, to run it again
// the same way; TearDown fails the test when box().Forgotten() finds a
// call that nothing answered or a stub that answered none, unless the
// test called AllowForgotten(), and the box closes with the fixture.
class BoxTest : public ::testing::Test {
 protected:
  // The box's registry ("": the emulator's) and seed, for a fixture to
  // override.
  virtual std::string Registry() const { return ""; }
  virtual std::optional<uint64_t> Seed() const { return std::nullopt; }

  void SetUp() override {
    absl::StatusOr<std::unique_ptr<TestBox>> box = TestBox::Open(Registry(), Seed());
    ASSERT_TRUE(Holds(box));
    box_ = *std::move(box);
    box_->SetProcessGateway();
    trace_.emplace(__FILE__, __LINE__,
                   absl::StrCat("box ", box_->id(), ", seed ", box_->seed(),
                                "; run again with ZOZURID_BOXSIM_SEED=", box_->seed()));
  }

  void TearDown() override {
    if (box_ != nullptr && check_forgotten_) EXPECT_TRUE(Holds(box_->Forgotten()));
    trace_.reset();
  }

  TestBox& box() { return *box_; }
  // The test leaves a call unanswered or a stub unused on purpose.
  void AllowForgotten() { check_forgotten_ = false; }

 private:
  std::unique_ptr<TestBox> box_;
  std::optional<::testing::ScopedTrace> trace_;
  bool check_forgotten_ = true;
};

}  // namespace zozurid::boxsim

#endif  // ZOZURID_BOXSIM_TESTING_GTEST_H_
