// The emulated gateway's record of calls as an application meets it, over
// the Unix socket and plain TCP: the journal and what it keeps, large
// calls, templates, delays, held streams, and the line each call prints.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "boxsim/base/grpc_util.h"
#include "boxsim/box/emulator.h"
#include "boxsim/gateway/held.h"
#include "boxsim/tests/gateway_fixture.h"
#include "boxsim/tests/kit_box.h"
#include "zozurid/sdk/gateway.h"

namespace {

namespace sdk = ::zozurid::sdk;
namespace common = ::cloud::zozurid::apis::common;
namespace sys = ::cloud::zozurid::apis::sys;
using boxsim_test::GatewayTest;
using boxsim_test::kMountDisk;
using boxsim_test::kQueryTask;
using boxsim_test::Registry;
using boxsim_test::ThreadCount;

// Stubs added while the box runs answer first, with their header and
// trailer; "metadata" and "times" pick the calls; the journal holds each
// call with its caller, request, answer and stub; a call that no stub
// answers names the closest one.
TEST_P(GatewayTest, RunTimeStubsAndTheJournal) {
  Start(Registry("{}"));
  auto batch = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "bob"},
     "metadata": {"x-zdlapi-uid": "bob"}, "times": 1, "reply": {"uid": "bob", "nickname": "Bobby"},
     "header": {"x-served-by": "boxsim"}, "trailer": {"x-left": "0"}},
    {"method": "cloud.zozurid.apis.common.UserManager/CheckPassword", "match": {"uid": "bob"},
     "reply": {}}])");
  ASSERT_TRUE(batch.ok()) << batch.status();
  EXPECT_EQ(box_->stubs().Add(*batch), (std::vector<std::string>{"api-1", "api-2"}));

  common::UserID bob;
  bob.set_uid("bob");
  common::UserInfo info;
  auto ctx = Ctx("bob");
  grpc::Status s = gw_->Users->QueryUserInfo(ctx.get(), bob, &info);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(info.nickname(), "Bobby");
  auto header = ctx->GetServerInitialMetadata().find("x-served-by");
  ASSERT_NE(header, ctx->GetServerInitialMetadata().end());
  EXPECT_EQ(std::string(header->second.data(), header->second.size()), "boxsim");
  EXPECT_EQ(ctx->GetServerTrailingMetadata().count("x-left"), 1u);
  // Used up: the registry's stub answers the next call.
  info.Clear();
  ASSERT_TRUE(gw_->Users->QueryUserInfo(Ctx("bob").get(), bob, &info).ok());
  EXPECT_EQ(info.nickname(), "Bob");

  // A call that no stub answers says which came closest and why.
  common::CheckPasswordRequest pw;
  pw.set_uid("carol");
  pw.set_password("hunter2");
  google::protobuf::Empty empty;
  s = gw_->Users->CheckPassword(Ctx().get(), pw, &empty);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(),
            "cloud.zozurid.apis.common.UserManager/CheckPassword: no stub applies; closest: "
            "api-2 (match.uid is \"bob\", the request has \"carol\")");

  // Each call is journaled as done just after its client saw the end.
  Calls("cloud.zozurid.apis.common.UserManager/QueryUserInfo", 2);
  Calls("cloud.zozurid.apis.common.UserManager/CheckPassword", 1);
  std::vector<boxsim::GatewayCall> journal = box_->state().Calls({"UserManager/", std::nullopt});
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_LT(journal[0].id, journal[1].id);
  EXPECT_EQ(journal[0].uid, "bob");
  EXPECT_EQ(journal[0].request, R"({"uid":"bob"})");
  EXPECT_EQ(journal[0].replies, (std::vector<std::string>{R"({"uid":"bob","nickname":"Bobby"})"}));
  EXPECT_EQ(journal[0].stub, "api-1");
  EXPECT_EQ(journal[1].stub, "reg-3");
  EXPECT_EQ(journal[1].answerer.Name(), "reg-3");
  // The password never reaches the journal.
  EXPECT_EQ(journal[2].uid, "");
  EXPECT_EQ(journal[2].request, R"({"uid":"carol","password":"[redacted]"})");
  EXPECT_EQ(boxsim::CallJson(journal[2]).find("hunter2"), std::string::npos);
  EXPECT_EQ(box_->state().Calls({"", std::string("bob")}).size(), 2u);

  // An unknown method that is a slip of a real one says so.
  s = RawCall("/cloud.zozurid.apis.sys.VersionInfoService/get", "");
  EXPECT_EQ(s.error_message(),
            "unknown method \"cloud.zozurid.apis.sys.VersionInfoService/get\": no gateway schema "
            "declares it; did you mean \"cloud.zozurid.apis.sys.VersionInfoService/Get\"?");
}

// Each call journals the metadata its client sent (secrets redacted, gRPC's
// own entries and binary ones left out, a repeated key's values joined), the
// header and trailer it got, and the client's deadline.  A call that outlived
// its client's deadline is DEADLINE_EXCEEDED, one its client cancelled
// CANCELLED.
TEST_P(GatewayTest, TheJournalKeepsMetadataHeaderTrailerAndDeadline) {
  using Entries = boxsim::JournalMetadata;
  std::string registry = Registry(R"({"permissions": ["USER_DOCUMENT"]})");
  registry.replace(registry.find(R"("delayMs": 50)"), 13, R"("delayMs": 3000)");
  Start(registry);
  auto batch = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "1"},
     "header": {"x-served-by": "boxsim"}, "trailer": {"x-left": "0", "x-api-key": "k1"}}])");
  ASSERT_TRUE(batch.ok()) << batch.status();
  box_->stubs().Add(*batch);

  auto ctx = Ctx("alice");
  ctx->AddMetadata("authorization", "Bearer s3cret");
  ctx->AddMetadata("x-trace", "a");
  ctx->AddMetadata("x-trace", "b");
  ctx->AddMetadata("x-blob-bin", std::string("\x01\x02", 2));
  sys::VersionInfo version;
  ASSERT_TRUE(gw_->Version->Get(ctx.get(), {}, &version).ok());
  boxsim::GatewayCall call = OnlyCall("cloud.zozurid.apis.sys.VersionInfoService/Get");
  Entries metadata = call.metadata;
  std::sort(metadata.begin(), metadata.end());
  EXPECT_EQ(metadata, (Entries{{"authorization", "[redacted]"},
                               {"x-trace", "a, b"},
                               {"x-zdlapi-uid", "alice"}}));
  EXPECT_EQ(call.header, (Entries{{"x-served-by", "boxsim"}}));
  Entries trailer = call.trailer;
  std::sort(trailer.begin(), trailer.end());
  EXPECT_EQ(trailer, (Entries{{"x-api-key", "[redacted]"}, {"x-left", "0"}}));
  ASSERT_TRUE(call.deadline_ms.has_value());
  EXPECT_GT(*call.deadline_ms, 4000);
  EXPECT_LE(*call.deadline_ms, 5100);  // the timeout as gRPC sent it, rounded up
  const std::string json = boxsim::CallJson(call);
  EXPECT_EQ(json.find("s3cret"), std::string::npos);
  EXPECT_EQ(json.find("k1"), std::string::npos);
  EXPECT_NE(json.find(R"("header":{"x-served-by":"boxsim"})"), std::string::npos) << json;

  // MountDisk's stub waits 3 s: one call's deadline passes, another's
  // client cancels, and a third sets no deadline (ended by the server).
  struct Case {
    const char* what;
    std::function<void(grpc::ClientContext&)> set_up;
    absl::StatusCode journaled;
  };
  const Case cases[] = {
      {"deadline", [](grpc::ClientContext& c) {
         c.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
       }, absl::StatusCode::kDeadlineExceeded},
      {"cancel", [](grpc::ClientContext&) {}, absl::StatusCode::kCancelled},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mount = Ctx();
    c.set_up(*mount);
    std::thread cancel([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      mount->TryCancel();
    });
    google::protobuf::Empty empty;
    grpc::Status s = gw_->PeripheralDevice->MountDisk(mount.get(), {}, &empty);
    cancel.join();
    boxsim::GatewayCall ended = Calls(kMountDisk, ++n).back();
    EXPECT_EQ(ended.code, c.journaled) << ended.message;
  }
  {
    grpc::ClientContext plain;  // no deadline
    google::protobuf::Empty empty;
    std::thread cancel([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      plain.TryCancel();
    });
    gw_->PeripheralDevice->MountDisk(&plain, {}, &empty);
    cancel.join();
  }
  boxsim::GatewayCall plain = Calls(kMountDisk, 3).back();
  EXPECT_FALSE(plain.deadline_ms.has_value());
  EXPECT_NE(boxsim::CallJson(plain).find(R"("deadlineMs":null)"), std::string::npos);
  EXPECT_EQ(plain.code, absl::StatusCode::kCancelled);
}

// A call of megabytes reaches its caller whole and the journal in part:
// the entry and its JSON stay small, and say that they were cut.
TEST_P(GatewayTest, LargeCallsAreJournaledInPart) {
  Start(Registry("{}"));
  const std::string big(3900000, 'n');
  auto batch = boxsim::Stubs::Parse(
      R"([{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", )"
      R"("reply": {"nickname": ")" + big + R"("}}])");
  ASSERT_TRUE(batch.ok()) << batch.status();
  box_->stubs().Add(*batch);
  common::UserID id;
  id.set_uid(big);
  common::UserInfo info;
  grpc::Status s = gw_->Users->QueryUserInfo(Ctx().get(), id, &info);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(info.nickname(), big);

  // What on_call (the output line and --log) gets, and what the journal keeps.
  boxsim::GatewayCall reported = OnlyCall("cloud.zozurid.apis.common.UserManager/QueryUserInfo");
  std::vector<boxsim::GatewayCall> journal = box_->state().Calls({"QueryUserInfo", std::nullopt});
  ASSERT_EQ(journal.size(), 1u);
  for (const boxsim::GatewayCall* c : {&reported, &journal[0]}) {
    std::string json = boxsim::CallJson(*c);
    EXPECT_LT(json.size(), 200u << 10);
    EXPECT_NE(json.find(R"("request":"{\"uid\":\"nnn)"), std::string::npos);
    EXPECT_NE(json.find(R"(nnn ... [cut: 3900010 bytes in all]","reply":"{\"nickname)"),
              std::string::npos);
    EXPECT_NE(json.find(R"(nnn ... [cut: 3900015 bytes in all]","header":{},"trailer":{},)"
                        R"("cut":true})"),
              std::string::npos);
  }
}

// A call in flight while the box is reset or its journal cleared is not
// journaled when it ends: the emptied journal belongs to what came after.
TEST_P(GatewayTest, CallsInFlightAcrossAResetOrAClearStayOutOfTheJournal) {
  std::string registry = Registry(R"({"permissions": ["USER_DOCUMENT"]})");
  registry.replace(registry.find(R"("delayMs": 50)"), 13, R"("delayMs": 500)");
  Start(registry);
  const struct {
    const char* what;
    std::function<void()> empty;
  } cases[] = {
      {"reset", [&] { ASSERT_TRUE(box_->Reset().ok()); }},
      {"clear", [&] { box_->state().ClearJournal(); }},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    grpc::Status status;
    std::thread call([&] {
      google::protobuf::Empty empty;
      status = gw_->PeripheralDevice->MountDisk(Ctx().get(), {}, &empty);
    });
    const boxsim::BoxState::CallFilter mount{kMountDisk, std::nullopt};
    for (int i = 0; i < 500 && box_->state().Calls(mount).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(box_->state().Calls(mount).size(), 1u);
    c.empty();
    call.join();
    EXPECT_EQ(status.error_message(), "no disk");
    Calls(kMountDisk, ++n);  // reported, and so journaled or not
    EXPECT_TRUE(box_->state().Calls({}).empty());
    EXPECT_TRUE(box_->state().WaitForCalls(mount, 1, std::chrono::steady_clock::now()).empty());
  }
}

// Templated stubs answer each call from its request and metadata: a reply,
// a stream with its error, a header and a trailer; the journal shows what
// was sent.  A value that does not fit ends the call with INTERNAL.
TEST_P(GatewayTest, TemplatedStubsRenderEachCall) {
  Start(Registry("{}"));
  auto batch = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "reply": {"uid": "{{request.uid}}", "nickname": "User {{request.uid}}",
               "role": "{{metadata.x-role}}"},
     "header": {"x-for": "{{request.uid}}"}, "trailer": {"x-caller": "{{metadata.x-zdlapi-uid}}"}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
     "replies": [{"fileName": "{{request.id}}.txt"},
                 {"fileName": "{{request.id}}.txt", "status": "Finished"}],
     "error": {"code": "ABORTED", "message": "task {{request.id}} closed"}}])");
  ASSERT_TRUE(batch.ok()) << batch.status();
  box_->stubs().Add(*batch);

  common::UserID bob;
  bob.set_uid("bob");
  common::UserInfo info;
  auto ctx = Ctx("bob");
  ctx->AddMetadata("x-role", "ROLE_ADMIN");
  grpc::Status s = gw_->Users->QueryUserInfo(ctx.get(), bob, &info);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(info.nickname(), "User bob");
  EXPECT_EQ(info.role(), common::ROLE_ADMIN);
  auto header = ctx->GetServerInitialMetadata().find("x-for");
  ASSERT_NE(header, ctx->GetServerInitialMetadata().end());
  EXPECT_EQ(std::string(header->second.data(), header->second.size()), "bob");
  auto trailer = ctx->GetServerTrailingMetadata().find("x-caller");
  ASSERT_NE(trailer, ctx->GetServerTrailingMetadata().end());
  EXPECT_EQ(std::string(trailer->second.data(), trailer->second.size()), "bob");

  common::TaskID t9;
  t9.set_id("t9");
  auto stream = sdk::OpenStream(*gw_->FileTransfer,
                                &sdk::common::FileTransferServiceClient::QueryTask, Ctx(), t9);
  auto first = stream->Recv();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->file_name(), "t9.txt");
  auto second = stream->Recv();
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(second->status(), common::Finished);
  auto end = stream->Recv();
  EXPECT_EQ(end.status().code(), absl::StatusCode::kAborted);
  EXPECT_EQ(end.status().message(), "task t9 closed");

  // Not a Role: the call ends cleanly, and says which stub, where and what.
  auto king = Ctx("bob");
  king->AddMetadata("x-role", "ROLE_KING");
  s = gw_->Users->QueryUserInfo(king.get(), bob, &info);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(),
            "api-1: stubs[0].reply.role: {{metadata.x-role}} gives \"ROLE_KING\": not a value of "
            "cloud.zozurid.apis.common.Role");

  std::vector<boxsim::GatewayCall> users =
      Calls("cloud.zozurid.apis.common.UserManager/QueryUserInfo", 2);
  std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(users[0].replies, (std::vector<std::string>{
                                  R"({"uid":"bob","nickname":"User bob","role":"ROLE_ADMIN"})"}));
  EXPECT_EQ(users[1].code, absl::StatusCode::kInternal);
  EXPECT_EQ(users[1].stub, "api-1");
  EXPECT_TRUE(users[1].replies.empty());
  boxsim::GatewayCall task = OnlyCall("cloud.zozurid.apis.common.FileTransferService/QueryTask");
  EXPECT_EQ(task.replies, (std::vector<std::string>{R"({"fileName":"t9.txt"})",
                                                    R"({"fileName":"t9.txt","status":"Finished"})"}));
  EXPECT_EQ(task.message, "task t9 closed");
}

// Thousands of calls that wait on a stub's delay hold no thread each, and
// the calls that the emulator's own shutdown ends say so.
TEST_P(GatewayTest, DelayedCallsHoldNoThreadsAndShutdownEndsThem) {
  std::string registry = Registry(R"({"permissions": ["USER_DOCUMENT"]})");
  registry.replace(registry.find(R"("delayMs": 50)"), 13, R"("delayMs": 60000)");
  Start(registry);
  const int before = ThreadCount();
  constexpr int kCalls = 500;
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<google::protobuf::Empty> replies(kCalls);
  std::vector<grpc::Status> statuses(kCalls);
  auto stub = common::PeripheralDeviceService::NewStub(channel_);
  for (int i = 0; i < kCalls; ++i) {
    ctxs.push_back(Ctx());
    ctxs.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    stub->AsyncMountDisk(ctxs.back().get(), {}, &cq)->Finish(&replies[i], &statuses[i],
                                                              reinterpret_cast<void*>(i + 1));
  }
  // Every call waits on its stub's delay.
  for (int i = 0; i < 300 && box_->gateway().calls_in_flight() < kCalls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(box_->gateway().calls_in_flight(), kCalls);
  EXPECT_LT(ThreadCount() - before, 50);

  auto stopped = std::chrono::steady_clock::now();
  box_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  for (const auto& c : Calls(kMountDisk, kCalls)) {
    EXPECT_EQ(c.code, absl::StatusCode::kCancelled);
    EXPECT_EQ(c.message, "the emulator shut down");
  }
  void* tag;
  bool ok;
  for (int i = 0; i < kCalls && cq.Next(&tag, &ok); ++i) {
  }
}

// Streams held open take no thread each, are bounded per box (one past the
// bound ends as it would open), and all end with CANCELLED when the box
// stops, at once.
TEST_P(GatewayTest, HeldStreamsAreBoundedAndEndWhenTheBoxStops) {
  std::string registry = Registry("{}");
  const std::string other = R"("replies": [{"fileName": "other.txt"}]})";
  registry.replace(registry.find(other), other.size(),
                   R"("hold": true, "replies": [{"fileName": "other.txt"}]})");
  Start(registry);
  const int before = ThreadCount();
  constexpr int kStreams = static_cast<int>(boxsim::kMaxHeldStreams) + 1;
  grpc::CompletionQueue cq;
  auto stub = common::FileTransferService::NewStub(channel_);
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientAsyncReader<common::Task>>> readers;
  std::vector<grpc::Status> statuses(kStreams);
  common::TaskID t2;
  t2.set_id("t2");
  for (int i = 0; i < kStreams; ++i) {
    ctxs.push_back(Ctx());
    ctxs.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    readers.push_back(stub->AsyncQueryTask(ctxs.back().get(), t2, &cq, nullptr));
    readers.back()->Finish(&statuses[i], reinterpret_cast<void*>(i + 1));
  }
  // One stream past the bound ends; the others stay open.
  std::vector<boxsim::GatewayCall> refused = Calls(kQueryTask, 1);
  EXPECT_EQ(refused[0].code, absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(refused[0].message, "the box holds 64 streams open already");
  EXPECT_EQ(box_->gateway().held().size(), boxsim::kMaxHeldStreams);
  // The refused one is journaled as its status goes out, and leaves the
  // calls in flight a moment later.
  for (int i = 0; i < 500 && box_->gateway().calls_in_flight() != kStreams - 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(box_->gateway().calls_in_flight(), kStreams - 1);
  EXPECT_LT(ThreadCount() - before, 30);

  auto stopped = std::chrono::steady_clock::now();
  box_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  std::vector<boxsim::GatewayCall> calls = Calls(kQueryTask, kStreams);
  int cancelled = 0;
  for (const auto& c : calls) {
    if (c.code == absl::StatusCode::kCancelled && c.message == "the box closed" && c.held) {
      ++cancelled;
    }
  }
  EXPECT_EQ(cancelled, kStreams - 1);
  // The client's side of the streams, with replies it never read, ends
  // only at its deadline: cancelled here.
  for (auto& ctx : ctxs) ctx->TryCancel();
  void* tag;
  bool ok;
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

// A request that does not decode is refused, and the Protocol Buffers
// library says nothing of it on standard error.
TEST_P(GatewayTest, UndecodableRequestIsRefusedQuietly) {
  Start(Registry("{}"));
  // QueryUserInfo's UserID with a uid that is not UTF-8.
  ::testing::internal::CaptureStderr();
  grpc::Status s =
      RawCall("/cloud.zozurid.apis.common.UserManager/QueryUserInfo", "\x0a\x02\xff\xfe");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "the request is not a cloud.zozurid.apis.common.UserID");
}

TEST(CallLog, OneLineForPeopleAndOneJsonLineForTools) {
  boxsim::GatewayCall c;
  c.time = std::chrono::system_clock::from_time_t(1735758000) + std::chrono::milliseconds(123);
  c.method = kMountDisk;
  c.transport = boxsim::CallTransport::kUnix;
  c.code = absl::StatusCode::kPermissionDenied;
  c.message = "missing \"USER_DOCUMENT\"";
  c.duration = std::chrono::microseconds(1250);
  c.required = "permission USER_DOCUMENT";
  c.allowed = false;
  c.decision = "missing permission USER_DOCUMENT";
  EXPECT_EQ(boxsim::CallLine(c),
            "call cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk over unix: "
            "PERMISSION_DENIED \"missing \\\"USER_DOCUMENT\\\"\" in 1.2 ms "
            "(permission USER_DOCUMENT: missing permission USER_DOCUMENT)");
  EXPECT_EQ(boxsim::CallJson(c),
            R"({"id":0,"time":"2025-01-01T19:00:00.123Z","method":")" + std::string(kMountDisk) +
                R"(","transport":"unix","uid":"","inFlight":false,"code":"PERMISSION_DENIED",)"
                R"("message":"missing \"USER_DOCUMENT\"","durationMs":1.25,)"
                R"("required":"permission USER_DOCUMENT","allowed":false,)"
                R"("decision":"missing permission USER_DOCUMENT","answeredBy":"","stub":"",)"
                R"("metadata":{},"deadlineMs":null,"request":null,"header":{},"trailer":{},)"
                R"("cut":false})");
  c.code = absl::StatusCode::kOk;
  c.required.clear();
  c.answerer = boxsim::CallAnswerer::Stub("reg-0");
  EXPECT_EQ(boxsim::CallLine(c),
            "call cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk over unix: OK in "
            "1.2 ms (reg-0)");
  // A method name is the client's text: it reaches a terminal escaped.
  c.method = "no.Such/\x1b[31mRED\x1b[0m";
  c.code = absl::StatusCode::kUnimplemented;
  c.message = "unknown method \"no.Such/\x1b[31m\"";
  c.answerer = {};
  EXPECT_EQ(boxsim::CallLine(c),
            "call no.Such/\\x1b[31mRED\\x1b[0m over unix: UNIMPLEMENTED "
            "\"unknown method \\\"no.Such/\\x1b[31m\\\"\" in 1.2 ms");
}

}  // namespace

namespace {

// A stream held open that records what it was told.
struct FakeHeld : boxsim::HeldStream {
  std::vector<std::string> sent;
  std::optional<absl::Status> closed;
  absl::Status Send(std::string bytes, std::string) override {
    if (closed) return absl::FailedPreconditionError("ended");
    sent.push_back(std::move(bytes));
    return absl::OkStatus();
  }
  absl::Status Close(const absl::Status& status) override {
    if (closed) return absl::FailedPreconditionError("ended");
    closed = status;
    return absl::OkStatus();
  }
};

}  // namespace

// The streams a box holds open are bounded, found by their call's id, and
// all ended when the box resets or stops, after which none is held.
TEST(HeldStreams, BoundedAddressedAndEndedTogether) {
  boxsim::HeldStreams held;
  std::vector<FakeHeld> streams(boxsim::kMaxHeldStreams + 1);
  for (size_t i = 0; i < boxsim::kMaxHeldStreams; ++i) ASSERT_TRUE(held.Add(i + 1, &streams[i]));
  EXPECT_FALSE(held.Add(1000, &streams.back()));
  EXPECT_TRUE(held.Send(2, "x", "{}").ok());
  EXPECT_EQ(streams[1].sent, std::vector<std::string>{"x"});
  EXPECT_EQ(held.Send(1000, "x", "{}").code(), absl::StatusCode::kNotFound);
  EXPECT_TRUE(held.End(3, absl::AbortedError("queue closed")).ok());
  EXPECT_EQ(streams[2].closed, absl::AbortedError("queue closed"));
  held.Remove(3);
  EXPECT_EQ(held.End(3, absl::OkStatus()).code(), absl::StatusCode::kNotFound);
  EXPECT_TRUE(held.Add(1000, &streams.back()));

  held.EndAll(absl::CancelledError("the box was reset"));
  EXPECT_EQ(streams[0].closed, absl::CancelledError("the box was reset"));
  EXPECT_EQ(streams.back().closed, absl::CancelledError("the box was reset"));
  EXPECT_EQ(streams[2].closed, absl::AbortedError("queue closed"));
  held.Stop(absl::CancelledError("the box closed"));
  FakeHeld late;
  EXPECT_FALSE(held.Add(5000, &late));
}
