/*
 * Checks two ways a blocking dial fails: with nothing listening it lasts until the deadline, while
 * a target that cannot be parsed ends it early. Both tests time the call on the steady clock,
 * since the duration is what tells the two apart.
 */
#include "zozurid/sdk/dial.h"

#include <chrono>

#include "boxsim/box/device.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"

namespace zozurid::sdk {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DialBlocking, NothingListeningWaitsForTheDeadline) {
  absl::StatusOr<std::string> address = boxsim::UnusedLoopbackAddress();
  ASSERT_TRUE(address.ok());
  const auto start = Clock::now();
  absl::StatusOr<std::shared_ptr<grpc::Channel>> conn = DialBlocking(
      *address, grpc::InsecureChannelCredentials(), start + std::chrono::milliseconds(300));
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(conn.status().message(), kDeadlineExceeded);
  // The deadline is 300 ms away and 10 ms is left as slack; returning on the first refused
  // connection would fall well below this.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST(DialBlocking, UnusableTargetFailsAtOnce) {
  const auto start = Clock::now();
  absl::StatusOr<std::shared_ptr<grpc::Channel>> conn = DialBlocking(
      "ipv4:not-an-address", grpc::InsecureChannelCredentials(), start + std::chrono::seconds(5));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().code(), absl::StatusCode::kInvalidArgument);
  // With a deadline of 5 s, ending in under 2 s shows the dial did not wait it out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace zozurid::sdk
