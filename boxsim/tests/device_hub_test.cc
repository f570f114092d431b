// Device APIs on one hub: each device answers the calls to its own port as
// a device of its own server would, and closing its port refuses new
// connections and ends its calls in flight.  Boxes made on a hub cost no
// thread per device.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "boxsim/base/grpc_util.h"
#include "boxsim/box/boxes.h"
#include "boxsim/box/device.h"
#include "boxsim/box/device_hub.h"
#include "boxsim/box/pki.h"
#include "boxsim/run/run.h"
#include "google/protobuf/descriptor.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "localdevice/notification.grpc.pb.h"
#include "localdevice/permission.grpc.pb.h"

namespace {

namespace ld = ::cloud::zozurid::apis::localdevice;

std::unique_ptr<grpc::ClientContext> Ctx() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ctx;
}

// Whether a TCP connection to "127.0.0.1:port" is refused.
bool Refused(const std::string& address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                 errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// The threads of this process.
int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

class DeviceHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boxsim::QuietLibraryLogging();
    auto pki = boxsim::MakePki();
    ASSERT_TRUE(pki.ok()) << pki.status();
    pki_ = std::make_unique<boxsim::Pki>(*std::move(pki));
    auto hub = boxsim::DeviceHub::Start(pki_->device.cert_pem, pki_->device.key_pem,
                                        pki_->box_crt());
    ASSERT_TRUE(hub.ok()) << hub.status();
    hub_ = *std::move(hub);
  }

  std::unique_ptr<boxsim::FakeDevice> Device(boxsim::DeviceFaults faults = {}) {
    auto dev = boxsim::FakeDevice::StartOn(hub_, boxsim::DeviceOptions::For(*pki_), faults);
    EXPECT_TRUE(dev.ok()) << dev.status();
    return dev.ok() ? *std::move(dev) : nullptr;
  }

  // A channel over a connection of its own, with the application's
  // credentials.
  std::shared_ptr<grpc::Channel> Dial(const boxsim::FakeDevice& dev) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki_->box_crt();
    ssl.pem_private_key = pki_->app_key();
    ssl.pem_cert_chain = pki_->app_crt();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(dev.address(), grpc::SslCredentials(ssl), args);
  }

  grpc::Status Token(const boxsim::FakeDevice& dev, std::string* token) {
    ld::RequestAuthTokenRequest req;
    req.set_box_cert(pki_->box_crt());
    req.set_app_cert(pki_->app_crt());
    auto serial = boxsim::SubjectSerialNumber(pki_->app_crt());
    req.set_signature(boxsim::SignRaw(pki_->app_key(), serial.value_or("")).value_or(""));
    ld::RequestAuthTokenResponse resp;
    grpc::Status s = ld::PermissionManager::NewStub(Dial(dev))->RequestAuthToken(
        Ctx().get(), req, &resp);
    *token = resp.token();
    return s;
  }

  grpc::Status Notify(const boxsim::FakeDevice& dev, const std::string& token) {
    auto ctx = Ctx();
    ctx->AddMetadata("raz_dapi_auth_token", token);
    ld::NotifyRequest req;
    req.set_title("t");
    ld::NotifyResponse resp;
    return ld::NotificationService::NewStub(Dial(dev))->Notify(ctx.get(), req, &resp);
  }

  std::unique_ptr<boxsim::Pki> pki_;
  std::shared_ptr<boxsim::DeviceHub> hub_;
};

TEST_F(DeviceHubTest, EachDeviceAnswersTheCallsToItsOwnPort) {
  auto a = Device();
  boxsim::DeviceFaults asleep;
  asleep.refuse_token = absl::UnavailableError("asleep");
  auto b = Device(asleep);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->address(), b->address());

  std::string token;
  ASSERT_TRUE(Token(*a, &token).ok());
  std::string none;
  grpc::Status refused = Token(*b, &none);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "asleep");
  EXPECT_EQ(a->token_calls(), 1);
  EXPECT_EQ(b->token_calls(), 1);

  // A's token admits a Notify on another connection to A, not one to B.
  ASSERT_TRUE(Notify(*a, token).ok());
  EXPECT_EQ(Notify(*b, token).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  auto seen = a->notifications();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(b->notifications().empty());
  // The peers are the client's connections, as a device of its own sees
  // them, not the hub's side.
  EXPECT_EQ(seen[0].token_peer.rfind("ipv4:127.0.0.1:", 0), 0u) << seen[0].token_peer;
  EXPECT_NE(seen[0].token_peer, seen[0].notify_peer);
  EXPECT_EQ(a->grants().at(0).peer, seen[0].token_peer);
}

TEST_F(DeviceHubTest, AClosedPortIsRefusedAndItsCallsEnd) {
  boxsim::DeviceFaults stall;
  stall.stall_token = true;
  auto a = Device(stall);
  auto b = Device();
  ASSERT_TRUE(a && b);
  grpc::Status stalled;
  std::thread call([&] {
    std::string token;
    stalled = Token(*a, &token);
  });
  while (a->token_calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string address = a->address();
  a->Shutdown();
  call.join();
  EXPECT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << stalled.error_message();
  EXPECT_TRUE(Refused(address));
  // The other device of the hub serves on.
  std::string token;
  EXPECT_TRUE(Token(*b, &token).ok());
}

// Idle connections to a device's port take no thread each; the device
// answers meanwhile, a large call included (carried in many pieces), and
// closing the port ends them all.
TEST_F(DeviceHubTest, ConnectionsCostNoThreadEach) {
  auto a = Device();
  ASSERT_TRUE(a);
  std::string token;
  ASSERT_TRUE(Token(*a, &token).ok());  // gRPC's own threads are up
  const int before = Threads();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string& address = a->address();
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    idle.push_back(fd);
  }
  EXPECT_TRUE(Notify(*a, token).ok());
  // 3 MiB up, through the hub: the health service reads it whole, then
  // refuses a service name that long.
  ::grpc::health::v1::HealthCheckRequest big;
  big.set_service(std::string(3 << 20, 'x'));
  ::grpc::health::v1::HealthCheckResponse answer;
  EXPECT_EQ(::grpc::health::v1::Health::NewStub(Dial(*a))
                ->Check(Ctx().get(), big, &answer)
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_LT(Threads() - before, 10);

  // Closed, the port resets them: each idle socket sees its end.
  a->Shutdown();
  for (int fd : idle) {
    char c;
    errno = 0;
    EXPECT_LE(recv(fd, &c, 1, 0), 0);
    EXPECT_NE(errno, EAGAIN) << "still open";
    close(fd);
  }
}

// A generic tool reaches a device API with the application's credentials:
// reflection lists its services and describes them, and health says they
// serve, on a hub and on a device's own server alike.
TEST_F(DeviceHubTest, GenericToolsListAndDescribeTheDeviceServices) {
  namespace refl = ::grpc::reflection::v1;
  namespace health = ::grpc::health::v1;
  auto on_hub = Device();
  auto own = boxsim::FakeDevice::Start(boxsim::DeviceOptions::For(*pki_));
  ASSERT_TRUE(on_hub && own.ok()) << own.status();
  const std::vector<std::string> want = {
      "cloud.zozurid.apis.localdevice.NotificationService",
      "cloud.zozurid.apis.localdevice.PermissionManager", "grpc.health.v1.Health",
      "grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection"};
  for (const boxsim::FakeDevice* dev : {on_hub.get(), own->get()}) {
    SCOPED_TRACE(dev->address());
    auto channel = Dial(*dev);
    auto ctx = Ctx();
    auto stream = refl::ServerReflection::NewStub(channel)->ServerReflectionInfo(ctx.get());
    refl::ServerReflectionRequest request;
    request.set_list_services("");
    refl::ServerReflectionResponse listed;
    ASSERT_TRUE(stream->Write(request) && stream->Read(&listed));
    std::vector<std::string> names;
    for (const auto& s : listed.list_services_response().service()) names.push_back(s.name());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want);
    request.set_file_containing_symbol("cloud.zozurid.apis.localdevice.PermissionManager");
    refl::ServerReflectionResponse described;
    ASSERT_TRUE(stream->Write(request) && stream->Read(&described));
    ASSERT_GT(described.file_descriptor_response().file_descriptor_proto_size(), 0)
        << described.DebugString();
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(
        file.ParseFromString(described.file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(file.name(), "localdevice/permission.proto");
    ASSERT_TRUE(stream->WritesDone());
    EXPECT_TRUE(stream->Finish().ok());

    for (const auto& [service, code] :
         {std::pair{std::string("cloud.zozurid.apis.localdevice.NotificationService"),
                    grpc::StatusCode::OK},
          std::pair{std::string("cloud.zozurid.apis.sys.VersionInfoService"),
                    grpc::StatusCode::NOT_FOUND}}) {
      health::HealthCheckRequest asked;
      asked.set_service(service);
      health::HealthCheckResponse answer;
      EXPECT_EQ(health::Health::NewStub(channel)->Check(Ctx().get(), asked, &answer).error_code(),
                code)
          << service;
    }
  }
  EXPECT_EQ(on_hub->token_calls(), 0);
}

TEST(BoxesTest, BoxesStartNoThreadPerDevice) {
  boxsim::QuietLibraryLogging();
  auto registry = boxsim::ParseRegistry(boxsim::SampleRegistry(), "sample");
  ASSERT_TRUE(registry.ok()) << registry.status();
  boxsim::BoxesOptions o;
  o.first.tcp_address = "127.0.0.1:0";
  auto boxes = boxsim::Boxes::Start(*registry, o);
  ASSERT_TRUE(boxes.ok()) << boxes.status();
  ASSERT_TRUE((*boxes)->Create(nullptr).ok());
  const int before = Threads();
  // Ten boxes of eight device APIs each.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*boxes)->Create(nullptr).ok());
  EXPECT_LT(Threads() - before, 10);
}

}  // namespace
