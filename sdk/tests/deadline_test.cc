// A deadline that has passed, by however little, ends a dial or a call at
// once with DeadlineExceeded, and nothing of it reaches the server. gRPC
// itself lets out many calls whose deadline is "now" (and the server
// answers them), so each case is tried many times over.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "boxsim/box/gateway.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "zozurid/sdk/dial.h"
#include "zozurid/sdk/gateway.h"

namespace zozurid::sdk {
namespace {

namespace cpb = ::cloud::zozurid::apis::common;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTries = 200;

// A deadline that passed `ago` before now; the earliest there is when none.
struct Passed {
  const char* name;
  std::optional<Clock::duration> ago;
  Deadline At() const { return ago ? Clock::now() - *ago : Deadline::min(); }
};
const Passed kPassed[] = {
    {"just now", 0ns}, {"1 ms ago", 1ms}, {"100 ms ago", 100ms}, {"long ago", std::nullopt}};

TEST(PassedDeadline, CallIsNeverSent) {
  boxsim::GatewayOptions options;
  options.plain_tcp = true;
  absl::StatusOr<std::unique_ptr<boxsim::FakeGateway>> fake = boxsim::FakeGateway::Start(options);
  ASSERT_TRUE(fake.ok()) << fake.status();
  absl::StatusOr<std::unique_ptr<APIGateway>> gw =
      DialAPIGateway((*fake)->tcp_address(), grpc::InsecureChannelCredentials(), DialOption{},
                     Clock::now() + 5s);
  ASSERT_TRUE(gw.ok()) << gw.status();
  cpb::ListEndDeviceRequest request;
  request.set_uid("alice");

  for (const Passed& passed : kPassed) {
    int other = 0;  // calls that ended otherwise
    grpc::Status last;
    for (int i = 0; i < kTries; ++i) {
      grpc::ClientContext context;
      context.set_deadline(passed.At());
      cpb::ListEndDeviceReply reply;
      grpc::Status status = (*gw)->Devices->ListEndDevices(&context, request, &reply);
      if (status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
        ++other;
        last = status;
      }
    }
    EXPECT_EQ(other, 0) << passed.name << ", for instance " << last.error_code() << " "
                        << last.error_message();
    EXPECT_EQ((*fake)->listed_uids().size(), 0u) << passed.name;
  }

  // The same call with time left goes out.
  grpc::ClientContext context;
  context.set_deadline(Clock::now() + 5s);
  cpb::ListEndDeviceReply reply;
  grpc::Status status = (*gw)->Devices->ListEndDevices(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ((*fake)->listed_uids().size(), 1u);
}

TEST(PassedDeadline, DialOpensNoConnection) {
  // A listener of the test's own, whose queue shows every connection made.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4096), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  for (const Passed& passed : kPassed) {
    int other = 0;
    absl::Status last;
    for (int i = 0; i < kTries; ++i) {
      absl::Status dial = DialBlocking(target, grpc::InsecureChannelCredentials(), passed.At())
                              .status();
      absl::Status gateway = DialAPIGateway(target, grpc::InsecureChannelCredentials(),
                                            DialOption{}, passed.At())
                                 .status();
      for (const absl::Status& s : {dial, gateway}) {
        if (s != absl::DeadlineExceededError(kDeadlineExceeded)) {
          ++other;
          last = s;
        }
      }
    }
    EXPECT_EQ(other, 0) << passed.name << ", for instance " << last;
  }
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 200), 0) << "a dial connected";
  close(listener);
}

}  // namespace
}  // namespace zozurid::sdk
