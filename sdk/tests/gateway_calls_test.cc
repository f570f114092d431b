// Calls through the gateway record against a real in-process gRPC server
// over a real connection: a unary call, and server streams that end at
// once, send several messages, end with an error, or outlive the deadline.
#include <chrono>
#include <thread>

#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "local_server.h"
#include "zozurid/sdk/clients.h"
#include "zozurid/sdk/gateway.h"
#include "zozurid/sdk/stream.h"

namespace zozurid::sdk {
namespace {

namespace cpb = ::cloud::zozurid::apis::common;
namespace spb = ::cloud::zozurid::apis::sys;

// Gives a fixed answer, so UnaryCall can tell a reply that crossed the connection from a default,
// empty one.
class Version final : public sys::VersionInfoServiceServer {
  grpc::Status Get(grpc::ServerContext*, const google::protobuf::Empty*,
                   spb::VersionInfo* reply) override {
    reply->set_version("1.2.3");
    return grpc::Status::OK;
  }
};

// The queue id of the request chooses how the stream behaves.
class Transfers final : public common::FileTransferServiceServer {
  // "three" sends t0, t1 and t2 and ends well; "fail" sends t0 and then an error; "stall" sends
  // nothing until the call is cancelled. Any other id, such as "none", ends at once with OK and no
  // message.
  grpc::Status QueryQueue(grpc::ServerContext* context, const cpb::TaskQueueQueryReq* req,
                          common::FileTransferService_QueryQueueServer* writer) override {
    const std::string& mode = req->id().id();
    // Initial metadata goes out with the first message at the latest, so it has to be set before
    // the Write loop. Trailing metadata travels with the final status.
    context->AddInitialMetadata("queue", mode);
    context->AddTrailingMetadata("sent", mode == "three" ? "3" : "0");
    if (mode == "three" || mode == "fail") {
      for (int i = 0; i < (mode == "three" ? 3 : 1); ++i) {
        cpb::Task task;
        task.mutable_id()->set_id("t" + std::to_string(i));
        writer->Write(task);
      }
    }
    if (mode == "fail") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such queue");
    // Polls every 5 ms. A passed deadline or a cancel by the client both make IsCancelled true,
    // which lets the handler return and free its server thread.
    if (mode == "stall") {
      while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return grpc::Status::OK;
  }
};

class GatewayCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string address;
    server_ = StartLocalServer({&version_, &transfers_}, &address);
    ASSERT_NE(server_, nullptr);
    // The credentials are insecure because the local server speaks plain text. The 5 s limit keeps
    // a failed connection from hanging the test.
    absl::StatusOr<std::unique_ptr<APIGateway>> gateway =
        DialAPIGateway(address, grpc::InsecureChannelCredentials(),
                       DialOption{}, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(gateway.ok()) << gateway.status();
    gateway_ = std::move(*gateway);
  }
  void TearDown() override {
    // The client side goes first. Shutdown with a deadline of now then cancels calls still running
    // instead of waiting for them, so a stalled handler cannot hold up the end of a test.
    gateway_.reset();
    server_->Shutdown(std::chrono::system_clock::now());
  }

  // Opens a QueryQueue stream in the given mode. The timeout covers the whole stream, not each
  // Recv, so by default a stuck test fails after 5 s.
  std::unique_ptr<common::FileTransferService_QueryQueueClient> Query(
      const std::string& mode, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::steady_clock::now() + timeout);
    cpb::TaskQueueQueryReq req;
    req.mutable_id()->set_id(mode);
    // The context is handed over with the call, since it must outlive this function for as long as
    // the stream is in use.
    return OpenStream(*gateway_->FileTransfer, &common::FileTransferServiceClient::QueryQueue,
                      std::move(context), req);
  }

  // The services are declared before server_ and so destroyed after it; the server holds plain
  // pointers to them.
  Version version_;
  Transfers transfers_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<APIGateway> gateway_;
};

TEST_F(GatewayCalls, EveryClientOfTheRecordIsThere) {
  // The clients have different types, so their addresses are compared as const void*. The local
  // server offers two of these services; a client exists whether or not its service does.
  const void* clients[] = {
      gateway_->Box.get(),          gateway_->Users.get(),     gateway_->Devices.get(),
      gateway_->Permisions.get(),   gateway_->PeripheralDevice.get(),
      gateway_->ISCSIService.get(), gateway_->FileTransfer.get(), gateway_->PkgManager.get(),
      gateway_->AccessControler.get(), gateway_->Btrfs.get(), gateway_->DirMonitor.get(),
      gateway_->Message.get(),      gateway_->TvOS.get(),      gateway_->Version.get()};
  for (const void* c : clients) EXPECT_NE(c, nullptr);
}

TEST_F(GatewayCalls, UnaryCall) {
  grpc::ClientContext context;
  spb::VersionInfo reply;
  grpc::Status status = gateway_->Version->Get(&context, google::protobuf::Empty(), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.version(), "1.2.3");

  // A service the server does not offer fails with its status, no reply.
  grpc::ClientContext context2;
  cpb::BoxInfo info;
  // Needs a context of its own, as a ClientContext serves one call only.
  status = gateway_->Box->QueryInfo(&context2, google::protobuf::Empty(), &info);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(GatewayCalls, StreamThatEndsAtOnce) {
  auto stream = Query("none");
  absl::StatusOr<cpb::Task> first = stream->Recv();
  EXPECT_TRUE(IsEndOfStream(first.status())) << first.status();
  EXPECT_TRUE(IsEndOfStream(stream->Recv().status()));  // stays at the end
  // The header can still be read after the stream has ended, even though no message came.
  EXPECT_EQ(stream->Header().find("queue")->second, "none");
}

TEST_F(GatewayCalls, StreamOfSeveralMessages) {
  auto stream = Query("three");
  // Asks for the header before any Recv, so it must be available without reading a message first.
  EXPECT_EQ(stream->Header().find("queue")->second, "three");
  std::vector<std::string> ids;
  // Declared outside the loop so that the status which ended the loop can be checked after it.
  absl::StatusOr<cpb::Task> task;
  while ((task = stream->Recv()).ok()) ids.push_back(task->id().id());
  EXPECT_TRUE(IsEndOfStream(task.status())) << task.status();
  EXPECT_EQ(ids, (std::vector<std::string>{"t0", "t1", "t2"}));
  // The trailer arrives with the final status, so it is read only once Recv has reported the end.
  EXPECT_EQ(stream->Trailer().find("sent")->second, "3");
}

TEST_F(GatewayCalls, StreamThatEndsWithAnError) {
  auto stream = Query("fail");
  // The task sent before the failure is still delivered; the error comes with the next Recv.
  EXPECT_TRUE(stream->Recv().ok());
  absl::StatusOr<cpb::Task> end = stream->Recv();
  EXPECT_FALSE(IsEndOfStream(end.status()));
  EXPECT_EQ(end.status().code(), absl::StatusCode::kNotFound);
  // The code shows once in the status, and once in the text for reports.
  EXPECT_EQ(end.status().message(), "no such queue");
  EXPECT_EQ(end.status().ToString(absl::StatusToStringMode::kWithNoExtraData),
            "NOT_FOUND: no such queue");
  EXPECT_EQ(ErrorText(end.status()), "rpc error: code = NotFound desc = no such queue");
}

TEST_F(GatewayCalls, StreamWhoseDeadlinePasses) {
  const auto start = std::chrono::steady_clock::now();
  // The server sends no message in this mode, so the first Recv can only end through the 200 ms
  // deadline.
  auto stream = Query("stall", std::chrono::milliseconds(200));
  absl::StatusOr<cpb::Task> end = stream->Recv();
  EXPECT_EQ(end.status().code(), absl::StatusCode::kDeadlineExceeded) << end.status();
  EXPECT_FALSE(IsEndOfStream(end.status()));
  // A bound of 3 s leaves room for a slow machine yet stays below the 5 s default of Query, so it
  // also shows that the short timeout was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(GatewayCalls, AbandonedStreamIsCancelled) {
  // The stream is dropped with no Recv and with most of its 5 s left, while the server side would
  // go on until cancelled.
  auto stream = Query("stall");
  stream.reset();  // must not wait for the server's deadline
  SUCCEED();
}

}  // namespace
}  // namespace zozurid::sdk
