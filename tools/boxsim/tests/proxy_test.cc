// The gateway's proxy as a caller meets it (a target of the test's own that
// holds its stream open, and one where nothing listens), and the capture
// file that it writes.  proxy_test.py runs whole emulators against each
// other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "boxsim/capture.h"
#include "boxsim/emulator.h"
#include "boxsim/gateway_schema.h"
#include "boxsim/grpc_util.h"
#include "boxsim/proxy.h"
#include "boxsim/registry.h"
#include "common/filetrans.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace {

namespace common = ::cloud::zozurid::apis::common;
namespace sys = ::cloud::zozurid::apis::sys;

constexpr char kQueryTask[] = "cloud.zozurid.apis.common.FileTransferService/QueryTask";
constexpr char kVersion[] = "cloud.zozurid.apis.sys.VersionInfoService/Get";

// What the target saw of its one call.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  boxsim::Metadata metadata;
  std::chrono::system_clock::time_point deadline;
  bool cancelled = false;
};

// Answers any call with a header and one Task, then holds the call open
// until it is cancelled.
class HeldStream final : public grpc::ServerGenericBidiReactor {
 public:
  HeldStream(grpc::GenericCallbackServerContext* ctx, Seen* seen) : seen_(seen) {
    {
      std::lock_guard lock(seen_->mu);
      for (const auto& [key, value] : ctx->client_metadata()) {
        seen_->metadata.emplace_back(std::string(key.data(), key.size()),
                                     std::string(value.data(), value.size()));
      }
      seen_->deadline = ctx->deadline();
    }
    ctx->AddInitialMetadata("x-first", "1");
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;  // the cancellation ends the call
    common::Task task;
    task.set_file_name("a.txt");
    out_ = boxsim::ToBuffer(task.SerializeAsString());
    StartWrite(&out_);
  }
  void OnCancel() override {
    {
      std::lock_guard lock(seen_->mu);
      seen_->cancelled = true;
    }
    seen_->cv.notify_all();
    Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

 private:
  Seen* seen_;
  grpc::ByteBuffer in_, out_;
};

class HeldService final : public grpc::CallbackGenericService {
 public:
  explicit HeldService(Seen* seen) : seen_(seen) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new HeldStream(ctx, seen_);
  }

 private:
  Seen* seen_;
};

// A TCP port of 127.0.0.1 where nothing listens (it was free a moment ago).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boxsim::QuietLibraryLogging();
    dir_ = std::filesystem::temp_directory_path() /
           ("boxsim-proxy-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    box_.reset();
    if (target_) target_->Shutdown(std::chrono::system_clock::now());
    std::filesystem::remove_all(dir_);
  }

  // Starts an emulator without stubs that proxies to `address`, and a
  // channel to its plain TCP gateway.
  void StartBox(const std::string& address) {
    auto registry = boxsim::ParseRegistry(R"({"users": [{"uid": "alice"}]})", "test");
    ASSERT_TRUE(registry.ok()) << registry.status();
    auto proxy = boxsim::ProxyTarget::Open(address, "");
    ASSERT_TRUE(proxy.ok()) << proxy.status();
    boxsim::EmulatorOptions o;
    o.certs_dir = dir_ / "certs";
    o.tcp_address = "127.0.0.1:0";
    o.proxy = *proxy;
    auto box = boxsim::Emulator::Start(*registry, o);
    ASSERT_TRUE(box.ok()) << box.status();
    box_ = *std::move(box);
    channel_ = grpc::CreateChannel(box_->gateway().tcp_address(),
                                   grpc::InsecureChannelCredentials());
  }

  std::filesystem::path dir_;
  Seen seen_;
  HeldService held_{&seen_};
  std::unique_ptr<grpc::Server> target_;
  std::unique_ptr<boxsim::Emulator> box_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ProxyTest, RepliesStreamThroughAndTheCallerCancelsTheForwardedCall) {
  Seen& seen = seen_;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&held_);
  target_ = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  StartBox("127.0.0.1:" + std::to_string(port));

  grpc::ClientContext ctx;
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
  ctx.set_deadline(deadline);
  ctx.AddMetadata("x-zdlapi-uid", "alice");
  ctx.AddMetadata("x-trace", "t-1");
  ctx.AddMetadata("x-boxsim-journal-id", "9");
  common::TaskID id;
  id.set_id("t1");
  auto reader = common::FileTransferService::NewStub(channel_)->QueryTask(&ctx, id);
  // The first reply arrives while the target still holds its stream open.
  common::Task task;
  ASSERT_TRUE(reader->Read(&task));
  EXPECT_EQ(task.file_name(), "a.txt");
  auto header = ctx.GetServerInitialMetadata().find("x-first");
  ASSERT_NE(header, ctx.GetServerInitialMetadata().end());
  EXPECT_EQ(std::string(header->second.data(), header->second.size()), "1");

  ctx.TryCancel();
  std::unique_lock lock(seen.mu);
  ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.cancelled; }))
      << "the forwarded call was not cancelled";
  // The caller's metadata, but not the emulator's own entries; its deadline.
  auto has = [&](const std::string& key, const std::string& value) {
    for (const auto& [k, v] : seen.metadata) {
      if (k == key) return v == value;
    }
    return false;
  };
  EXPECT_TRUE(has("x-zdlapi-uid", "alice"));
  EXPECT_TRUE(has("x-trace", "t-1"));
  for (const auto& [key, value] : seen.metadata) EXPECT_NE(key, "x-boxsim-journal-id");
  // (gRPC sends a deadline as a timeout, rounded up at each hop.)
  EXPECT_LT(seen.deadline, deadline + std::chrono::seconds(1));
  EXPECT_GT(seen.deadline, deadline - std::chrono::seconds(10));
  lock.unlock();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ProxyTest, UnreachableTargetFailsAtOnceEvenWithoutADeadline) {
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  StartBox(address);
  auto stub = sys::VersionInfoService::NewStub(channel_);
  for (int i = 0; i < 2; ++i) {  // a new connection, then the channel in backoff
    grpc::ClientContext ctx;  // no deadline: a wait for the target would hang here
    sys::VersionInfo reply;
    grpc::Status s = stub->Get(&ctx, {}, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message().rfind("proxy " + address + ": ", 0), 0u) << s.error_message();
  }
}

TEST(ProxyTarget, TargetsAndCredentials) {
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("boxsim-proxy-certs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string target, certs, error;  // error: a part of the message, empty for none
  } cases[] = {
      {"127.0.0.1:1", "", ""},
      {"[::1]:50051", "", ""},
      {"localhost", "", "give HOST:PORT"},
      {"127.0.0.1:0", "", "give HOST:PORT"},
      {"dns:///box:1", "", "give HOST:PORT"},
      {"127.0.0.1:1", dir, "--proxy-certs is for a unix: target"},
      {"unix:/x", "", "needs --proxy-certs DIR"},
      {"unix://host/x", dir, "give unix:PATH"},
      {"unix:/x/", dir, "give unix:PATH"},
      {"unix:///run/x.socket", dir, ""},
  };
  for (const Case& c : cases) {
    absl::Status s = boxsim::ProxyTarget::Check(c.target, c.certs);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.target << ": " << s;
    } else {
      EXPECT_NE(s.message().find(c.error), absl::string_view::npos) << c.target << ": " << s;
    }
  }
  // Credential files: the kit's own errors, naming the file.
  auto missing = boxsim::ProxyTarget::Open("unix:/x", dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find(dir + "/app.crt"), absl::string_view::npos)
      << missing.status();
  std::ofstream(dir + "/app.crt") << "not a certificate\n";
  auto bad = boxsim::ProxyTarget::Open("unix:/x", dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("no certificate found in " + dir + "/app.crt"),
            absl::string_view::npos)
      << bad.status();
  std::filesystem::remove_all(dir);
}

// The file as it is on disk, read as the emulator reads a registry.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Capture, WritesAWholeRegistryWithOneStubPerMethodAndRequest) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("boxsim-capture-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "cap.json").string();
  auto capture = boxsim::Capture::Open(path, R"({"app": {"permissions": ["USER_DOCUMENT"]},
    "users": [{"uid": "alice", "role": "admin", "comment": "kept"}],
    "stubs": [{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {}}]})");
  ASSERT_TRUE(capture.ok()) << capture.status();
  auto registry = boxsim::ParseRegistry(Slurp(path), path);
  ASSERT_TRUE(registry.ok()) << registry.status();
  EXPECT_EQ(registry->stubs->size(), 1u);

  // A unary answer with texts to escape and metadata a stub cannot give.
  sys::VersionInfo version;
  version.set_version("{{build}} and {{{x");
  boxsim::ProxiedAnswer unary;
  unary.method = boxsim::FindGatewayMethod(kVersion);
  unary.replies = {version.SerializeAsString()};
  unary.header = {{"x-box", "a {{b}}"}, {"grpc-x", "1"}, {"x-raw-bin", "\x01"},
                  {"x-ctl", "a\nb"}, {"X-Upper", "1"}};
  unary.trailer = {{"x-took", "3ms"}};
  auto added = (*capture)->Add(unary);
  ASSERT_TRUE(added.ok()) << added.status();
  EXPECT_TRUE(*added);
  // The same method and request again: the first answer stays.
  version.set_version("2.0");
  unary.replies = {version.SerializeAsString()};
  added = (*capture)->Add(unary);
  ASSERT_TRUE(added.ok()) << added.status();
  EXPECT_FALSE(*added);

  // A stream that ends with an error, for two requests.
  for (const char* id : {"t1", "t2"}) {
    common::TaskID request;
    request.set_id(id);
    common::Task task;
    task.set_file_name(std::string(id) + ".txt");
    boxsim::ProxiedAnswer stream;
    stream.method = boxsim::FindGatewayMethod(kQueryTask);
    stream.request = request.SerializeAsString();
    stream.replies = {task.SerializeAsString(), task.SerializeAsString()};
    stream.status = absl::AbortedError("queue {{closed}}");
    added = (*capture)->Add(stream);
    ASSERT_TRUE(added.ok()) << added.status();
    EXPECT_TRUE(*added);
  }
  EXPECT_EQ((*capture)->size(), 3u);

  const std::string text = Slurp(path);
  registry = boxsim::ParseRegistry(text, path);
  ASSERT_TRUE(registry.ok()) << registry.status() << "\n" << text;
  EXPECT_EQ(registry->app_permissions, std::vector<std::string>{"USER_DOCUMENT"});
  ASSERT_EQ(registry->users.size(), 1u);
  EXPECT_TRUE(registry->users[0].admin);
  ASSERT_EQ(registry->stubs->size(), 4u);
  const boxsim::Stub& v = *(*registry->stubs)[1];
  ASSERT_EQ(v.replies.size(), 1u);
  ASSERT_TRUE(version.ParseFromString(v.replies[0]));
  // The escaped texts read back as they came.
  EXPECT_NE(v.json.find(R"({{\"{{\"}}build}} and {{\"{{\"}}{x)"), std::string::npos) << v.json;
  EXPECT_EQ(version.version(), "{{build}} and {{{x");
  EXPECT_EQ(v.header, (boxsim::Metadata{{"x-box", "a {{b}}"}}));
  EXPECT_EQ(v.trailer, (boxsim::Metadata{{"x-took", "3ms"}}));
  const boxsim::Stub& t2 = *(*registry->stubs)[3];
  EXPECT_NE(t2.json.find(R"("match":{"id":"t2"})"), std::string::npos) << t2.json;
  EXPECT_EQ(t2.replies.size(), 2u);
  ASSERT_TRUE(t2.error.has_value());
  EXPECT_EQ(*t2.error, absl::AbortedError("queue {{closed}}"));
  EXPECT_NE(text.find("\"comment\": \"kept\""), std::string::npos);
  // Only the file itself is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  std::filesystem::remove_all(dir);
}

}  // namespace
