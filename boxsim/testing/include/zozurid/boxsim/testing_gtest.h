// GoogleTest's reading of the test library's results (testing.h itself
// needs no GoogleTest):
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

#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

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

}  // namespace zozurid::boxsim

#endif  // ZOZURID_BOXSIM_TESTING_GTEST_H_
