// A call's error details as the kit reads them (error_details.h) and as a
// plain gRPC client reads the "grpc-status-details-bin" trailer, from the
// emulated gateway's stubs: each standard detail type, and the details of
// a stream's error and of an error wrapped on its way up.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "boxsim/box/gateway.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/table.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/util/json_util.h"
#include "google/protobuf/util/message_differencer.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "zozurid/sdk/clients.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/error_details.h"
#include "zozurid/sdk/gateway.h"
#include "zozurid/sdk/stream.h"

namespace zozurid::sdk {
namespace {

namespace cpb = ::cloud::zozurid::apis::common;
namespace pb = ::google::protobuf;
using namespace std::chrono_literals;

// The detail of type T that the kit's ErrorDetail finds, as a message.
template <typename T>
std::function<std::unique_ptr<pb::Message>(const grpc::Status&)> Read() {
  return [](const grpc::Status& status) -> std::unique_ptr<pb::Message> {
    std::optional<T> detail = ErrorDetail<T>(status);
    return detail ? std::make_unique<T>(*detail) : nullptr;
  };
}

struct Kind {
  const char* type;    // after "type.googleapis.com/google.rpc."
  const char* fields;  // the detail's fields in Protocol Buffers JSON
  std::function<std::unique_ptr<pb::Message>(const grpc::Status&)> read;
};

const std::vector<Kind>& Kinds() {
  static const auto* kinds = new std::vector<Kind>{
      {"RetryInfo", R"("retryDelay": "2.500s")", Read<google::rpc::RetryInfo>()},
      {"ErrorInfo", R"("reason": "DISK_FULL", "domain": "box.zozurid", "metadata": {"disk": "sda"})",
       Read<google::rpc::ErrorInfo>()},
      {"BadRequest",
       R"("fieldViolations": [{"field": "uid", "description": "empty", "reason": "EMPTY",
           "localizedMessage": {"locale": "en", "message": "Give a user"}}])",
       Read<google::rpc::BadRequest>()},
      {"QuotaFailure",
       R"("violations": [{"subject": "user:alice", "description": "too many", "quotaValue": "10",
           "futureQuotaValue": "20", "quotaDimensions": {"region": "home"}}])",
       Read<google::rpc::QuotaFailure>()},
      {"PreconditionFailure",
       R"("violations": [{"type": "TOS", "subject": "alice", "description": "not accepted"}])",
       Read<google::rpc::PreconditionFailure>()},
      {"ResourceInfo",
       R"("resourceType": "disk", "resourceName": "sda", "owner": "user:alice", "description": "busy")",
       Read<google::rpc::ResourceInfo>()},
      {"RequestInfo", R"("requestId": "r-1", "servingData": "node 2")",
       Read<google::rpc::RequestInfo>()},
      {"Help", R"("links": [{"description": "manual", "url": "https://example.com/help"}])",
       Read<google::rpc::Help>()},
      {"LocalizedMessage", R"("locale": "fr-FR", "message": "Disque occupé")",
       Read<google::rpc::LocalizedMessage>()},
      {"DebugInfo", R"("stackEntries": ["mount", "open"], "detail": "EBUSY")",
       Read<google::rpc::DebugInfo>()},
  };
  return *kinds;
}

std::string TypeUrl(const Kind& k) {
  return absl::StrCat("type.googleapis.com/google.rpc.", k.type);
}

// The detail that the stub gives, read by the library's own JSON reader.
std::unique_ptr<pb::Message> Expected(const Kind& k) {
  const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      absl::StrCat("google.rpc.", k.type));
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  EXPECT_TRUE(pb::util::JsonStringToMessage(absl::StrCat("{", k.fields, "}"), m.get()).ok())
      << k.type;
  return m;
}

class ErrorDetailsTest : public ::testing::Test {
 protected:
  // Serves `stubs` on a plain emulated gateway and dials it through the kit
  // and with a plain channel.
  void Start(const std::string& stubs) {
    absl::StatusOr<boxsim::Stubs> parsed = boxsim::Stubs::Parse(stubs);
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    boxsim::GatewayOptions options;
    options.plain_tcp = true;
    options.stubs = std::make_shared<boxsim::StubTable>();
    options.stubs->SetRegistry(*parsed);
    absl::StatusOr<std::unique_ptr<boxsim::FakeGateway>> fake =
        boxsim::FakeGateway::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.status();
    fake_ = *std::move(fake);
    absl::StatusOr<std::unique_ptr<APIGateway>> gw =
        DialAPIGateway(fake_->tcp_address(), grpc::InsecureChannelCredentials(), DialOption{},
                       std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(gw.ok()) << gw.status();
    gw_ = *std::move(gw);
    channel_ = grpc::CreateChannel(fake_->tcp_address(), grpc::InsecureChannelCredentials());
  }

  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 5s);
    return ctx;
  }

  std::unique_ptr<boxsim::FakeGateway> fake_;
  std::unique_ptr<APIGateway> gw_;
  std::shared_ptr<grpc::Channel> channel_;
};

// One stub per kind, answering the user named after it.
TEST_F(ErrorDetailsTest, EachKindReadsBackThroughTheKitAndAPlainClient) {
  std::string stubs = "[";
  for (const Kind& k : Kinds()) {
    absl::StrAppend(&stubs, stubs.size() > 1 ? "," : "",
                    R"({"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
                        "match": {"uid": ")", k.type, R"("},
                        "error": {"code": "FAILED_PRECONDITION", "message": "no )", k.type,
                    R"(", "details": [{"@type": ")", TypeUrl(k), R"(", )", k.fields, "}]}}");
  }
  Start(stubs + "]");

  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.type);
    const std::unique_ptr<pb::Message> expected = Expected(k);
    ASSERT_GT(expected->ByteSizeLong(), 0u);
    cpb::UserID request;
    request.set_uid(k.type);
    cpb::UserInfo reply;

    // The kit: the typed detail, and only that one.
    grpc::Status status = gw_->Users->QueryUserInfo(Ctx().get(), request, &reply);
    ASSERT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    const std::unique_ptr<pb::Message> got = k.read(status);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *expected)) << got->DebugString();
    ASSERT_EQ(ErrorDetails(status).size(), 1u);
    EXPECT_EQ(ErrorDetails(status)[0].type_url(), TypeUrl(k));
    EXPECT_EQ(RetryDelay(status).has_value(), std::string(k.type) == "RetryInfo");

    // A plain client: the trailer, a google.rpc.Status with the call's code
    // and message, its detail found by its type URL in the descriptor pool.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    status = cpb::UserManager::NewStub(channel_)->QueryUserInfo(&ctx, request, &reply);
    google::rpc::Status proto;
    ASSERT_TRUE(proto.ParseFromString(status.error_details()));
    EXPECT_EQ(proto.code(), static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION));
    EXPECT_EQ(proto.message(), status.error_message());
    EXPECT_EQ(proto.message(), absl::StrCat("no ", k.type));
    ASSERT_EQ(proto.details_size(), 1);
    const std::string& url = proto.details(0).type_url();
    const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
        url.substr(url.rfind('/') + 1));
    ASSERT_NE(type, nullptr) << url;
    pb::DynamicMessageFactory factory;
    std::unique_ptr<pb::Message> plain(factory.GetPrototype(type)->New());
    ASSERT_TRUE(plain->ParseFromString(proto.details(0).value()));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*plain, *expected));
  }
}

// The details come with a stream's error too, through FromGrpc, and stay
// with an error that Wrap made of it; the delay of a RetryInfo is what a
// retry waits.
TEST_F(ErrorDetailsTest, AStreamsErrorKeepsItsDetailsThroughFromGrpcAndWrap) {
  Start(R"([{"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
    "replies": [{"fileName": "a.txt"}],
    "error": {"code": "UNAVAILABLE", "message": "queue busy", "details": [
      {"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "BUSY"},
      {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "0.250s"}]}}])");
  auto stream = OpenStream(*gw_->FileTransfer, &common::FileTransferServiceClient::QueryTask,
                           Ctx(), cpb::TaskID());
  ASSERT_TRUE(stream->Recv().ok());
  const absl::Status end = stream->Recv().status();
  ASSERT_EQ(end.code(), absl::StatusCode::kUnavailable) << end;
  EXPECT_FALSE(IsEndOfStream(end));

  const absl::Status wrapped = Wrap("watch the queue", end);
  for (const absl::Status& error : {end, wrapped}) {
    SCOPED_TRACE(error.ToString());
    ASSERT_EQ(ErrorDetails(error).size(), 2u);
    std::optional<google::rpc::ErrorInfo> info = ErrorDetail<google::rpc::ErrorInfo>(error);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->reason(), "BUSY");
    EXPECT_EQ(RetryDelay(error), std::chrono::nanoseconds(250ms));
    std::optional<google::rpc::Status> proto = StatusProto(error);
    ASSERT_TRUE(proto.has_value());
    EXPECT_EQ(proto->message(), "queue busy");
  }
  EXPECT_EQ(ErrorText(wrapped), "watch the queue: rpc error: code = Unavailable desc = queue busy");
}

TEST(ErrorDetails, NoneOrNoneThatDecode) {
  const grpc::Status plain(grpc::StatusCode::NOT_FOUND, "gone");
  const grpc::Status junk(grpc::StatusCode::NOT_FOUND, "gone", "\xff\xff");
  for (const grpc::Status& status : {grpc::Status::OK, plain, junk}) {
    EXPECT_TRUE(ErrorDetails(status).empty());
    EXPECT_FALSE(RetryDelay(status).has_value());
    EXPECT_TRUE(ErrorDetails(FromGrpc(status)).empty());
    EXPECT_FALSE(StatusProto(FromGrpc(status)).has_value());
  }
  EXPECT_FALSE(FromGrpc(plain).GetPayload(kErrorDetailsPayload).has_value());

  // A delay below zero is no wait; one past what nanoseconds hold, the
  // longest wait they do.
  for (auto [seconds, want] : {std::pair{int64_t{-5}, std::chrono::nanoseconds(0)},
                               {int64_t{315576000000}, std::chrono::nanoseconds::max()}}) {
    google::rpc::RetryInfo retry;
    retry.mutable_retry_delay()->set_seconds(seconds);
    google::rpc::Status proto;
    proto.set_code(14);
    proto.add_details()->PackFrom(retry);
    EXPECT_EQ(RetryDelay(grpc::Status(grpc::StatusCode::UNAVAILABLE, "", proto.SerializeAsString())),
              want);
  }
}

}  // namespace
}  // namespace zozurid::sdk
