// The gateway record as a long-running program uses it: the time a call is
// given, Close while other threads call through the record, and calls after
// Close; against the emulated gateway (a listing that never answers) and a
// server of the test's own (a stream that never ends). These tests also run
// under ThreadSanitizer (scripts/test tsan).
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "boxsim/box/gateway.h"
#include "gtest/gtest.h"
#include "local_server.h"
#include "zozurid/sdk/clients.h"
#include "zozurid/sdk/deadline.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/gateway.h"
#include "zozurid/sdk/stream.h"

namespace zozurid::sdk {
namespace {

namespace cpb = ::cloud::zozurid::apis::common;
namespace spb = ::cloud::zozurid::apis::sys;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kClosed[] = "connection closed";

// Reports, as its version, the milliseconds left until the call's deadline.
class Version final : public sys::VersionInfoServiceServer {
 public:
  grpc::Status Get(grpc::ServerContext* context, const google::protobuf::Empty*,
                   spb::VersionInfo* reply) override {
    ++calls;
    reply->set_version(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          context->deadline() - std::chrono::system_clock::now())
                                          .count()));
    return grpc::Status::OK;
  }
  std::atomic<int> calls{0};
};

// QueryQueue sends one task, then holds the stream open until the client
// goes away.
class StallingTransfers final : public common::FileTransferServiceServer {
 public:
  grpc::Status QueryQueue(grpc::ServerContext* context, const cpb::TaskQueueQueryReq*,
                          common::FileTransferService_QueryQueueServer* writer) override {
    ++open;
    cpb::Task task;
    task.mutable_id()->set_id("t0");
    writer->Write(task);
    while (!context->IsCancelled()) std::this_thread::sleep_for(5ms);
    --open;
    return grpc::Status::OK;
  }
  std::atomic<int> open{0};
};

// Waits up to 5 s for `done`.
template <typename Pred>
bool Eventually(Pred done) {
  for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
    if (done()) return true;
  }
  return done();
}

bool IsClosed(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::CANCELLED && s.error_message() == kClosed;
}

class Record : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartLocalServer({&version_, &transfers_}, &address_);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  static std::unique_ptr<APIGateway> Dial(const std::string& address) {
    absl::StatusOr<std::unique_ptr<APIGateway>> gw = DialAPIGateway(
        address, grpc::InsecureChannelCredentials(), DialOption{}, Clock::now() + 5s);
    EXPECT_TRUE(gw.ok()) << gw.status();
    return gw.ok() ? std::move(*gw) : nullptr;
  }

  // A stream of QueryQueue whose first task has arrived; no deadline.
  static std::unique_ptr<common::FileTransferService_QueryQueueClient> OpenStalledStream(
      APIGateway& gw) {
    auto stream = OpenStream(*gw.FileTransfer, &common::FileTransferServiceClient::QueryQueue,
                             std::make_unique<grpc::ClientContext>(), cpb::TaskQueueQueryReq());
    absl::StatusOr<cpb::Task> first = stream->Recv();
    EXPECT_TRUE(first.ok()) << first.status();
    return stream;
  }

  grpc::Status GetVersion(APIGateway& gw) {
    grpc::ClientContext context;
    context.set_deadline(Clock::now() + 5s);
    spb::VersionInfo reply;
    return gw.Version->Get(&context, google::protobuf::Empty(), &reply);
  }

  Version version_;
  StallingTransfers transfers_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

TEST_F(Record, DeadlinesRunOnTheMonotonicClock) {
  static_assert(Deadline::clock::is_steady);
  EXPECT_EQ(ToGrpcDeadline(Clock::now()).clock_type, GPR_CLOCK_MONOTONIC);
  EXPECT_EQ(gpr_time_cmp(ToGrpcDeadline(Deadline::max()), gpr_inf_future(GPR_CLOCK_MONOTONIC)), 0);
  // A deadline in the past stays there.
  const gpr_timespec past = ToGrpcDeadline(Deadline::min());
  EXPECT_LE(gpr_time_cmp(past, gpr_now(GPR_CLOCK_MONOTONIC)), 0);

  // The server is given the time that is left, whatever the two clocks'
  // epochs (the wire rounds the timeout up a little).
  std::unique_ptr<APIGateway> gw = Dial(address_);
  ASSERT_NE(gw, nullptr);
  grpc::ClientContext context;
  context.set_deadline(Clock::now() + 3s);
  spb::VersionInfo reply;
  ASSERT_TRUE(gw->Version->Get(&context, google::protobuf::Empty(), &reply).ok());
  const int left_ms = std::stoi(reply.version());
  EXPECT_GT(left_ms, 2500);
  EXPECT_LE(left_ms, 3100);
}

TEST_F(Record, CloseEndsAListingInFlightOnTheEmulatedGateway) {
  boxsim::GatewayOptions options;
  options.plain_tcp = true;
  absl::StatusOr<std::unique_ptr<boxsim::FakeGateway>> fake =
      boxsim::FakeGateway::Start(options);
  ASSERT_TRUE(fake.ok()) << fake.status();
  (*fake)->StallListing(true);
  std::unique_ptr<APIGateway> gw = Dial((*fake)->tcp_address());
  ASSERT_NE(gw, nullptr);

  std::future<grpc::Status> call = std::async(std::launch::async, [&] {
    grpc::ClientContext context;
    context.set_deadline(Clock::now() + 10s);
    cpb::ListEndDeviceRequest request;
    request.set_uid("alice");
    cpb::ListEndDeviceReply reply;
    return gw->Devices->ListEndDevices(&context, request, &reply);
  });
  ASSERT_TRUE(Eventually([&] { return !(*fake)->listed_uids().empty(); }));

  const auto start = Clock::now();
  gw->Close();
  ASSERT_EQ(call.wait_for(2s), std::future_status::ready) << "the call outlived Close";
  grpc::Status status = call.get();
  EXPECT_TRUE(IsClosed(status)) << status.error_code() << " " << status.error_message();
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(Record, CloseEndsOpenStreams) {
  std::unique_ptr<APIGateway> gw = Dial(address_);
  ASSERT_NE(gw, nullptr);
  auto reading = OpenStalledStream(*gw);  // a reader waits in Recv
  auto unread = OpenStalledStream(*gw);   // nobody reads
  ASSERT_EQ(transfers_.open.load(), 2);
  std::future<absl::StatusOr<cpb::Task>> next =
      std::async(std::launch::async, [&] { return reading->Recv(); });
  ASSERT_EQ(next.wait_for(50ms), std::future_status::timeout);

  gw->Close();
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready) << "the stream outlived Close";
  for (absl::Status end : {next.get().status(), unread->Recv().status()}) {
    EXPECT_EQ(end.code(), absl::StatusCode::kCancelled) << end;
    EXPECT_EQ(end.message(), kClosed);
    EXPECT_EQ(ErrorText(end), "rpc error: code = Canceled desc = connection closed");
  }
  // The server sees its streams go.
  EXPECT_TRUE(Eventually([&] { return transfers_.open == 0; }));
}

TEST_F(Record, EveryCallAfterCloseFailsAtOnceWithoutReachingTheServer) {
  std::unique_ptr<APIGateway> gw = Dial(address_);
  ASSERT_NE(gw, nullptr);
  ASSERT_TRUE(GetVersion(*gw).ok());
  gw->Close();
  gw->Close();  // again: nothing more happens

  const auto start = Clock::now();
  EXPECT_TRUE(IsClosed(GetVersion(*gw)));
  {
    // A service the server does not offer: the call never gets that far.
    grpc::ClientContext context;
    cpb::BoxInfo info;
    EXPECT_TRUE(IsClosed(gw->Box->QueryInfo(&context, google::protobuf::Empty(), &info)));
  }
  {
    auto stream = OpenStream(*gw->FileTransfer, &common::FileTransferServiceClient::QueryQueue,
                             std::make_unique<grpc::ClientContext>(), cpb::TaskQueueQueryReq());
    absl::Status end = stream->Recv().status();
    EXPECT_EQ(end.code(), absl::StatusCode::kCancelled) << end;
    EXPECT_EQ(end.message(), kClosed);
  }
  {
    // The callback API goes the same way.
    grpc::ClientContext context;
    google::protobuf::Empty request;
    spb::VersionInfo reply;
    std::promise<grpc::Status> done;
    gw->Version->async()->Get(&context, &request, &reply,
                              [&](grpc::Status s) { done.set_value(std::move(s)); });
    EXPECT_TRUE(IsClosed(done.get_future().get()));
  }
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(version_.calls.load(), 1);
  EXPECT_EQ(transfers_.open.load(), 0);
  EXPECT_NE(gw->Version, nullptr);  // the record itself is unchanged
}

TEST_F(Record, ManyCallersAndTwoClosers) {
  std::unique_ptr<APIGateway> gw = Dial(address_);
  ASSERT_NE(gw, nullptr);
  constexpr int kCallers = 6;
  std::atomic<int> ok{0};
  std::atomic<bool> closed{false};
  std::vector<std::string> faults[kCallers];
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads hold a stream open while they call.
      std::unique_ptr<common::FileTransferService_QueryQueueClient> stream;
      if (t % 2 == 0) stream = OpenStalledStream(*gw);
      for (auto end = Clock::now() + 10s; Clock::now() < end;) {
        const bool after_close = closed;
        grpc::Status s = GetVersion(*gw);
        if (s.ok() && !after_close) {
          ++ok;
          continue;
        }
        if (!IsClosed(s)) faults[t].push_back(std::to_string(s.error_code()) + " " + s.error_message());
        break;
      }
      if (stream != nullptr) {
        absl::Status end = stream->Recv().status();
        if (end.code() != absl::StatusCode::kCancelled) faults[t].push_back(end.ToString());
      }
    });
  }
  // Close once every stream is open and the calls are under way.
  EXPECT_TRUE(Eventually(
      [&] { return ok >= 20 * kCallers && transfers_.open.load() == kCallers / 2; }));
  std::thread other([&] { gw->Close(); });
  gw->Close();
  other.join();
  closed = true;
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kCallers; ++t) EXPECT_TRUE(faults[t].empty()) << faults[t][0];
  EXPECT_TRUE(Eventually([&] { return transfers_.open == 0; }));
}

}  // namespace
}  // namespace zozurid::sdk
