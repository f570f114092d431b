// The emulator built from a registry, driven with plain gRPC clients: what
// the gateway lists, how each device API behaves under its fault, what a
// delivery shows, and the errors of a busy address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "boxsim/base/grpc_util.h"
#include "absl/strings/str_cat.h"
#include "boxsim/box/emulator.h"
#include "common/end_device.grpc.pb.h"
#include "google/protobuf/empty.pb.h"
#include "localdevice/notification.grpc.pb.h"
#include "localdevice/permission.grpc.pb.h"

namespace {

namespace ld = ::cloud::zozurid::apis::localdevice;
namespace common = ::cloud::zozurid::apis::common;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<grpc::ClientContext> Ctx(
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// "host:port" of an "https://host:port" URL.
std::string HostPort(const std::string& url) { return url.substr(std::string("https://").size()); }

// Connects to 127.0.0.1:port of `address`; the socket, or -1 with errno.
int Connect(const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boxsim::QuietLibraryLogging();
    dir_ = std::filesystem::temp_directory_path() /
           ("boxsim-emu-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    box_.reset();
    std::filesystem::remove_all(dir_);
  }

  boxsim::EmulatorOptions Options() {
    boxsim::EmulatorOptions o;
    o.certs_dir = dir_ / "certs";
    o.socket_path = (dir_ / "sys" / "raz-apis.socket").string();
    o.tcp_address = "127.0.0.1:0";
    o.on_notify = [this](const boxsim::Delivery& d) {
      std::lock_guard lock(mu_);
      deliveries_.push_back(d);
    };
    o.on_change = [this](const std::string& what) {
      std::lock_guard lock(mu_);
      changes_.push_back(what);
    };
    return o;
  }

  void Start(const std::string& registry_json, boxsim::EmulatorOptions o) {
    auto registry = boxsim::ParseRegistry(registry_json, "test");
    ASSERT_TRUE(registry.ok()) << registry.status();
    auto box = boxsim::Emulator::Start(*registry, std::move(o));
    ASSERT_TRUE(box.ok()) << box.status();
    box_ = *std::move(box);
  }

  std::shared_ptr<grpc::Channel> Gateway() {
    return grpc::CreateChannel(box_->gateway().tcp_address(), grpc::InsecureChannelCredentials());
  }

  std::vector<boxsim::EndDevice> List(const std::string& uid) {
    common::ListEndDeviceRequest req;
    req.set_uid(uid);
    common::ListEndDeviceReply reply;
    grpc::Status s =
        common::EndDeviceService::NewStub(Gateway())->ListEndDevices(Ctx().get(), req, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return {reply.devices().begin(), reply.devices().end()};
  }

  // A mutual-TLS channel to a device API with the written credentials.
  std::shared_ptr<grpc::Channel> Device(const std::string& url) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ReadFile(dir_ / "certs" / "box.crt");
    ssl.pem_private_key = ReadFile(dir_ / "certs" / "app.key");
    ssl.pem_cert_chain = ReadFile(dir_ / "certs" / "app.crt");
    return grpc::CreateChannel(HostPort(url), grpc::SslCredentials(ssl));
  }

  ld::RequestAuthTokenRequest TokenRequest() {
    ld::RequestAuthTokenRequest req;
    req.set_box_cert(ReadFile(dir_ / "certs" / "box.crt"));
    req.set_app_cert(ReadFile(dir_ / "certs" / "app.crt"));
    auto serial = boxsim::SubjectSerialNumber(req.app_cert());
    auto sig = boxsim::SignRaw(ReadFile(dir_ / "certs" / "app.key"), serial.value_or(""));
    EXPECT_TRUE(sig.ok()) << sig.status();
    req.set_signature(sig.value_or(""));
    return req;
  }

  grpc::Status Token(const std::string& url, std::string* token,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    ld::RequestAuthTokenResponse resp;
    grpc::Status s = ld::PermissionManager::NewStub(Device(url))
                         ->RequestAuthToken(Ctx(timeout).get(), TokenRequest(), &resp);
    *token = resp.token();
    return s;
  }

  grpc::Status Notify(const std::string& url, const std::string& token,
                      const std::string* link) {
    auto ctx = Ctx();
    ctx->AddMetadata("raz_dapi_auth_token", token);
    ld::NotifyRequest req;
    req.set_title("Dinner");
    req.set_body("Ready at 7");
    if (link != nullptr) req.set_deeplink_url(*link);
    ld::NotifyResponse resp;
    return ld::NotificationService::NewStub(Device(url))->Notify(ctx.get(), req, &resp);
  }

  std::filesystem::path dir_;
  std::unique_ptr<boxsim::Emulator> box_;
  std::mutex mu_;
  std::vector<boxsim::Delivery> deliveries_;
  std::vector<std::string> changes_;
};

constexpr char kRegistry[] = R"({"users": [
  {"uid": "u", "devices": [
    {"id": "ok", "name": "Phone", "remarkName": "My phone", "model": "M1", "mobile": true},
    {"id": "off", "fault": {"offline": true}},
    {"id": "silent", "fault": {"hang": "connect"}},
    {"id": "noapi", "deviceApi": false, "tv": true},
    {"id": "unpaired", "fault": {"refuseToken": {"code": "UNAVAILABLE", "message": "asleep"}}},
    {"id": "dnd", "online": false,
     "fault": {"refuseNotify": {"code": "FAILED_PRECONDITION", "message": "do not disturb"}}},
    {"id": "slow", "fault": {"hang": "token"}}]},
  {"uid": "v"}]})";

TEST_F(EmulatorTest, ListsTheRegistryAndServesEachDeviceAsItsFaultSays) {
  boxsim::EmulatorOptions o = Options();
  o.app_serial = "SERIAL-42";
  ASSERT_NO_FATAL_FAILURE(Start(kRegistry, o));
  EXPECT_EQ(ReadFile(dir_ / "certs" / "box.crt"), box_->box_cert_pem());
  EXPECT_EQ(ReadFile(dir_ / "certs" / "app.crt"), box_->app_cert_pem());
  EXPECT_EQ(boxsim::SubjectSerialNumber(box_->app_cert_pem()).value_or(""), "SERIAL-42");
  EXPECT_TRUE(std::filesystem::is_socket(o.socket_path));

  std::vector<boxsim::EndDevice> listed = List("u");
  ASSERT_EQ(listed.size(), 7u);
  const char* ids[] = {"ok", "off", "silent", "noapi", "unpaired", "dnd", "slow"};
  std::vector<std::string> url;
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].unique_deivce_id(), ids[i]);
    url.push_back(listed[i].device_api_url());
    if (i != 3) EXPECT_TRUE(url[i].rfind("https://127.0.0.1:", 0) == 0) << url[i];
  }
  EXPECT_EQ(listed[0].name(), "Phone");
  EXPECT_EQ(listed[0].remark_name(), "My phone");
  EXPECT_EQ(listed[0].model(), "M1");
  EXPECT_TRUE(listed[0].is_online() && listed[0].is_mobile() && !listed[0].is_tv());
  EXPECT_EQ(url[3], "");
  EXPECT_TRUE(listed[3].is_tv());
  EXPECT_FALSE(listed[5].is_online());
  EXPECT_TRUE(List("v").empty());
  EXPECT_TRUE(List("nobody").empty());

  // Offline: the port refuses.  Silent: the connection is taken and nothing
  // ever comes back.
  EXPECT_EQ(Connect(HostPort(url[1])), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  int fd = Connect(HostPort(url[2]));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x16\x03\x01", 3), 3);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0);
  close(fd);

  std::string token;
  EXPECT_EQ(Token(url[4], &token).error_code(), grpc::UNAVAILABLE);
  grpc::Status s = Token(url[5], &token);
  ASSERT_TRUE(s.ok()) << s.error_message();
  s = Notify(url[5], token, nullptr);
  EXPECT_EQ(s.error_code(), grpc::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "do not disturb");
  EXPECT_EQ(Token(url[6], &token, std::chrono::milliseconds(300)).error_code(),
            grpc::DEADLINE_EXCEEDED);

  ASSERT_TRUE(Token(url[0], &token).ok());
  const std::string link = "zirozozad://m/1";
  ASSERT_TRUE(Notify(url[0], token, &link).ok());
  std::lock_guard lock(mu_);
  ASSERT_EQ(deliveries_.size(), 1u);
  const boxsim::Delivery& d = deliveries_[0];
  EXPECT_EQ(d.uid, "u");
  EXPECT_EQ(d.device_id, "ok");
  EXPECT_EQ(d.device_name, "My phone");
  EXPECT_EQ(d.notification.title, "Dinner");
  EXPECT_EQ(d.notification.deeplink, link);
}

TEST_F(EmulatorTest, GatewayChangesTheRegistryInMemory) {
  ASSERT_NO_FATAL_FAILURE(Start(kRegistry, Options()));
  auto stub = common::EndDeviceService::NewStub(Gateway());
  google::protobuf::Empty empty;
  common::SetDeviceRemarkNameRequest rename;
  rename.set_uid("u");
  rename.set_unique_device_id("off");
  rename.set_remark_name("Old \"TV\"");
  ASSERT_TRUE(stub->SetDeviceRemarkName(Ctx().get(), rename, &empty).ok());
  common::RemoveEndDeviceRequest remove;
  remove.set_uid("u");
  remove.set_unique_deivce_id("ok");
  ASSERT_TRUE(stub->RemoveEndDevice(Ctx().get(), remove, &empty).ok());

  std::vector<boxsim::EndDevice> listed = List("u");
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0].unique_deivce_id(), "off");
  EXPECT_EQ(listed[0].remark_name(), "Old \"TV\"");

  // What is not there cannot be changed.
  grpc::Status s = stub->RemoveEndDevice(Ctx().get(), remove, &empty);
  EXPECT_EQ(s.error_code(), grpc::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "no device \"ok\" for uid \"u\"");
  rename.set_uid("v");
  EXPECT_EQ(stub->SetDeviceRemarkName(Ctx().get(), rename, &empty).error_code(),
            grpc::NOT_FOUND);
  std::lock_guard lock(mu_);
  EXPECT_EQ(changes_, (std::vector<std::string>{
                          "uid \"u\": device \"off\" remark name set to \"Old \\\"TV\\\"\"",
                          "uid \"u\": device \"ok\" removed"}));
}

TEST_F(EmulatorTest, RsaKeysThroughout) {
  boxsim::EmulatorOptions o = Options();
  o.key_type = boxsim::KeyType::kRsa2048;
  ASSERT_NO_FATAL_FAILURE(Start(R"({"users":[{"uid":"u","devices":[{"id":"d"}]}]})", o));
  EXPECT_EQ(ReadFile(dir_ / "certs" / "app.key").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  std::string url = List("u").at(0).device_api_url();
  std::string token;
  ASSERT_TRUE(Token(url, &token).ok());
  EXPECT_EQ(TokenRequest().signature().size(), 256u);
  ASSERT_TRUE(Notify(url, token, nullptr).ok());
}

TEST_F(EmulatorTest, BusyAddressesAreRefusedWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(Start(kRegistry, Options()));
  auto registry = boxsim::ParseRegistry(kRegistry, "test");
  ASSERT_TRUE(registry.ok());

  // The same TCP port, elsewhere on disk.
  boxsim::EmulatorOptions o = Options();
  o.certs_dir = dir_ / "other" / "certs";
  o.socket_path = (dir_ / "other" / "raz-apis.socket").string();
  o.tcp_address = box_->gateway().tcp_address();
  auto second = boxsim::Emulator::Start(*registry, o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(std::string(second.status().message()),
            "cannot listen on " + o.tcp_address + ": Address already in use");

  // The same socket, where the first gateway still answers.
  o = Options();
  second = boxsim::Emulator::Start(*registry, o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(std::string(second.status().message()), "another server answers on " + o.socket_path);
  EXPECT_EQ(List("u").size(), 7u);  // the first box is unharmed

  // A socket left behind by a box that is gone is replaced.
  box_.reset();
  ASSERT_NO_FATAL_FAILURE(Start(kRegistry, Options()));
  EXPECT_EQ(List("u").size(), 7u);
}

// What the console does: devices changed while the box runs, and every
// gateway call and delivery kept in the shared state.
TEST_F(EmulatorTest, ChangesDevicesWhileItRuns) {
  boxsim::EmulatorOptions o = Options();
  std::vector<boxsim::GatewayCall> calls;
  o.on_call = [&](const boxsim::GatewayCall& c) {
    std::lock_guard lock(mu_);
    calls.push_back(c);
  };
  ASSERT_NO_FATAL_FAILURE(Start(kRegistry, o));
  auto change = [&](const char* id, std::optional<bool> online, const char* fault_json) {
    boxsim::DeviceChange c;
    c.online = online;
    if (fault_json != nullptr && std::string(fault_json) == "null") {
      c.fault = boxsim::RegistryFault{};
    } else if (fault_json != nullptr) {
      c.fault = *boxsim::ParseRegistryFault(fault_json, "fault");
    }
    return box_->ChangeDevice("u", id, c);
  };
  auto url = [&](int i) { return List("u")[i].device_api_url(); };
  std::string token;

  // A device that never answered a connection serves once its fault is lifted.
  std::string silent = url(2);
  ASSERT_TRUE(change("silent", std::nullopt, "null").ok());
  EXPECT_NE(url(2), silent);
  EXPECT_TRUE(Token(url(2), &token).ok());
  // Offline and failing: listed so, and the running device API refuses.
  auto now =
      change("ok", false, R"({"refuseToken": {"code": "PERMISSION_DENIED", "message": "x"}})");
  ASSERT_TRUE(now.ok()) << now.status();
  EXPECT_FALSE(now->listed.is_online());
  EXPECT_FALSE(List("u")[0].is_online());
  EXPECT_EQ(Token(url(0), &token).error_code(), grpc::PERMISSION_DENIED);
  // Hung at connect, then offline: each lists an address that fails so.
  ASSERT_TRUE(change("ok", std::nullopt, R"({"hang": "connect"})").ok());
  EXPECT_EQ(Token(url(0), &token, std::chrono::milliseconds(300)).error_code(),
            grpc::DEADLINE_EXCEEDED);
  ASSERT_TRUE(change("ok", std::nullopt, R"({"offline": true})").ok());
  EXPECT_EQ(Connect(HostPort(url(0))), -1);
  ASSERT_TRUE(change("ok", true, "null").ok());
  ASSERT_TRUE(Token(url(0), &token).ok());
  ASSERT_TRUE(Notify(url(0), token, nullptr).ok());

  EXPECT_EQ(change("noapi", std::nullopt, R"({"offline": true})").status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(change("noapi", false, "null").ok());
  EXPECT_EQ(change("nope", false, nullptr).status().code(), absl::StatusCode::kNotFound);

  // A gateway call is reported just after its client saw its end: on a
  // busy machine the last listing may not be yet.
  boxsim::BoxState::Snapshot state = box_->state().snapshot();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu_);
      if (calls.size() >= state.calls.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = box_->state().snapshot();
  }
  ASSERT_EQ(state.deliveries.size(), 1u);
  EXPECT_EQ(state.deliveries[0].device_id, "ok");
  ASSERT_FALSE(state.calls.empty());
  EXPECT_EQ(state.calls[0].method, "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices");
  EXPECT_EQ(state.calls[0].transport, boxsim::CallTransport::kTcp);
  EXPECT_EQ(state.calls[0].code, absl::StatusCode::kOk);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(calls.size(), state.calls.size());
  }
  box_.reset();  // no call reported into `calls` once it is gone
}

// Users and devices added while the box runs are listed and served, each
// device with a device API of its own; a reset drops them and brings back
// the registry's, their device APIs and its permissions included.
TEST_F(EmulatorTest, AddsUsersAndDevicesWhileItRunsUntilAReset) {
  ASSERT_NO_FATAL_FAILURE(Start(kRegistry, Options()));
  auto device = [](const char* json) {
    auto d = boxsim::ParseRegistryDevice(json, "device");
    EXPECT_TRUE(d.ok()) << d.status();
    return *d;
  };
  std::string token;
  const std::string registry_ok = List("u")[0].device_api_url();

  // A device added to a user: listed last and served.
  auto added = box_->AddDevice("v", device(R"({"id": "tab", "remarkName": "Tab"})"));
  ASSERT_TRUE(added.ok()) << added.status();
  ASSERT_EQ(List("v").size(), 1u);
  EXPECT_EQ(List("v")[0].remark_name(), "Tab");
  EXPECT_TRUE(Token(List("v")[0].device_api_url(), &token).ok());
  EXPECT_EQ(box_->AddDevice("v", device(R"({"id": "tab"})")).status().code(),
            absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(box_->AddDevice("zed", device(R"({"id": "x"})")).status().code(),
            absl::StatusCode::kNotFound);

  // A registry device removed and added again under its id, with a fault
  // that the new device API answers with.
  ASSERT_TRUE(box_->state().Remove("u", "ok"));
  added = box_->AddDevice("u", device(R"({"id": "ok", "fault": {"refuseToken":
                                          {"code": "UNAVAILABLE", "message": "new"}}})"));
  ASSERT_TRUE(added.ok()) << added.status();
  EXPECT_EQ(Token(added->listed.device_api_url(), &token).error_code(), grpc::UNAVAILABLE);

  // A user with devices, and the app's permissions.
  auto user = boxsim::ParseRegistryUser(
      R"({"uid": "w", "role": "admin", "devices": [{"id": "w1"}, {"id": "w2", "deviceApi": false}]})",
      "user");
  ASSERT_TRUE(user.ok()) << user.status();
  ASSERT_TRUE(box_->AddUser(*user).ok());
  EXPECT_EQ(box_->AddUser(*user).code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(box_->state().Admin("w"), true);
  ASSERT_EQ(List("w").size(), 2u);
  EXPECT_TRUE(Token(List("w")[0].device_api_url(), &token).ok());
  EXPECT_EQ(List("w")[1].device_api_url(), "");
  box_->SetAppPermissions({"USER_DOCUMENT"});
  EXPECT_EQ(box_->state().snapshot().app_permissions, std::vector<std::string>{"USER_DOCUMENT"});

  ASSERT_TRUE(box_->Reset().ok());
  EXPECT_EQ(box_->state().Admin("w"), std::nullopt);
  EXPECT_TRUE(List("v").empty());
  EXPECT_TRUE(box_->state().snapshot().app_permissions.empty());
  // The registry's "ok" again, at its own device API, which serves.
  ASSERT_EQ(List("u")[0].unique_deivce_id(), "ok");
  EXPECT_EQ(List("u")[0].device_api_url(), registry_ok);
  EXPECT_TRUE(Token(registry_ok, &token).ok());
  boxsim::DeviceChange offline;
  offline.fault = *boxsim::ParseRegistryFault(R"({"offline": true})", "fault");
  EXPECT_TRUE(box_->ChangeDevice("u", "ok", offline).ok());
}

// Closing a box ends the connections its gateway served at once, rather
// than waiting for their clients to let go: it costs about what closing an
// idle box does.
TEST_F(EmulatorTest, ClosingABoxEndsItsConnectionsAtOnce) {
  auto close_time = [this](bool served) {
    Start(kRegistry, Options());
    std::shared_ptr<grpc::Channel> kept = Gateway();
    if (served) {
      common::ListEndDeviceRequest req;
      req.set_uid("u");
      common::ListEndDeviceReply reply;
      EXPECT_TRUE(common::EndDeviceService::NewStub(kept)
                      ->ListEndDevices(Ctx().get(), req, &reply).ok());
    }
    const auto start = std::chrono::steady_clock::now();
    box_->Shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    box_.reset();
    return took;
  };
  const auto idle = close_time(false);
  const auto served = close_time(true);
  EXPECT_LT(served - idle, std::chrono::milliseconds(50))
      << "idle " << std::chrono::duration<double, std::milli>(idle).count() << " ms, served "
      << std::chrono::duration<double, std::milli>(served).count() << " ms";
}

// The descriptors this process has open.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
  return n;
}

// A device added at run time stops listening when it goes, whichever way:
// removed through the emulator or the gateway, or with its user; over many
// rounds the descriptors stay as they were.  A registry device keeps its
// device API for the reset that brings it back.
TEST_F(EmulatorTest, ADeviceAddedAtRunTimeStopsListeningWhenItGoes) {
  ASSERT_NO_FATAL_FAILURE(Start(kRegistry, Options()));
  auto tmp = *boxsim::ParseRegistryDevice(R"({"id": "tmp"})", "device");
  auto refused = [](const std::string& url) {
    int fd = Connect(HostPort(url));
    if (fd >= 0) close(fd);
    return fd < 0 && errno == ECONNREFUSED;
  };
  std::string token;

  auto added = box_->AddDevice("v", tmp);
  ASSERT_TRUE(added.ok()) << added.status();
  const std::string url = added->listed.device_api_url();
  ASSERT_TRUE(Token(url, &token).ok());
  ASSERT_TRUE(box_->RemoveDevice("v", "tmp").ok());
  EXPECT_TRUE(refused(url)) << url;
  EXPECT_EQ(box_->RemoveDevice("v", "tmp").message(), "no device \"tmp\" for uid \"v\"");
  EXPECT_EQ(box_->RemoveDevice("zed", "tmp").code(), absl::StatusCode::kNotFound);

  // Through the gateway's RemoveEndDevice.
  added = box_->AddDevice("v", tmp);
  ASSERT_TRUE(added.ok()) << added.status();
  common::RemoveEndDeviceRequest remove;
  remove.set_uid("v");
  remove.set_unique_deivce_id("tmp");
  google::protobuf::Empty empty;
  ASSERT_TRUE(common::EndDeviceService::NewStub(Gateway())
                  ->RemoveEndDevice(Ctx().get(), remove, &empty).ok());
  EXPECT_TRUE(refused(added->listed.device_api_url()));

  // With its user.
  auto user = boxsim::ParseRegistryUser(R"({"uid": "w", "devices": [{"id": "w1"}]})", "user");
  ASSERT_TRUE(user.ok()) << user.status();
  ASSERT_TRUE(box_->AddUser(*user).ok());
  const std::string w1 = List("w")[0].device_api_url();
  ASSERT_TRUE(box_->DeleteUser("w").ok());
  EXPECT_TRUE(refused(w1));
  EXPECT_EQ(box_->DeleteUser("w").message(), "no user \"w\"");

  // Many rounds leave no descriptor behind.
  const int before = OpenDescriptors();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(box_->AddDevice("v", tmp).ok());
    ASSERT_TRUE(box_->RemoveDevice("v", "tmp").ok());
    ASSERT_TRUE(box_->AddUser(*user).ok());
    ASSERT_TRUE(box_->DeleteUser("w").ok());
  }
  EXPECT_LE(OpenDescriptors(), before + 2);

  // A registry device removed keeps its device API, and a reset lists it
  // there again.
  const std::string ok = List("u")[0].device_api_url();
  ASSERT_TRUE(box_->RemoveDevice("u", "ok").ok());
  EXPECT_FALSE(refused(ok));
  ASSERT_TRUE(box_->Reset().ok());
  EXPECT_EQ(List("u")[0].device_api_url(), ok);
  EXPECT_TRUE(Token(ok, &token).ok());
}

// A box changed while it runs, exported, loads again as the same box: the
// same permissions, users with their roles and profiles as they are now,
// devices as they are now, and the stubs in the order they are tried.
TEST_F(EmulatorTest, ExportLoadsAgainAsTheSameBox) {
  constexpr char kStubbed[] = R"({
    "app": {"permissions": ["USER_DOCUMENT", "ACCESS_ENDDEVICE"]},
    "stubs": [{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "1"}},
              {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "2"},
               "comment": "kept as written", "times": 2}],
    "users": [{"uid": "u", "role": "admin", "devices": [
                {"id": "ok", "name": "Phone", "model": "M1", "mobile": true},
                {"id": "gone"},
                {"id": "tv", "tv": true, "deviceApi": false}]},
              {"uid": "v", "nickname": "Vee", "avatar": "v.png", "phoneNumbers": ["1", "2"],
               "hasAppInstallPermission": true},
              {"uid": "w"}]})";
  ASSERT_NO_FATAL_FAILURE(Start(kStubbed, Options()));
  ASSERT_TRUE(box_->state().DeleteUser("w"));
  boxsim::UserInfo x;
  x.set_uid("x");
  x.set_role(::cloud::zozurid::apis::common::ROLE_ADMIN);
  ASSERT_TRUE(box_->state().CreateUser(x).ok());
  ASSERT_TRUE(box_->state()
                  .UpdateUser("v", [](boxsim::UserInfo& u) { u.set_nickname("Vera"); })
                  .ok());
  boxsim::DeviceChange fail;
  fail.online = false;
  fail.fault = *boxsim::ParseRegistryFault(
      R"({"refuseNotify": {"code": "UNAVAILABLE", "message": "asleep \"zz\""}})", "fault");
  ASSERT_TRUE(box_->ChangeDevice("u", "ok", fail).ok());
  ASSERT_TRUE(box_->state().Remove("u", "gone"));
  ASSERT_TRUE(box_->state()
                  .Update("u", "tv", [](boxsim::DeviceState& d) { d.listed.set_remark_name("Den"); })
                  .ok());
  auto added = boxsim::Stubs::Parse(
      R"([{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "3"}}])");
  ASSERT_TRUE(added.ok()) << added.status();
  box_->stubs().Add(*added);
  ASSERT_TRUE(box_->stubs().Remove("reg-0"));

  const std::string exported = box_->ExportRegistry();
  auto again = boxsim::ParseRegistry(exported, "export");
  ASSERT_TRUE(again.ok()) << again.status() << "\n" << exported;
  EXPECT_EQ(again->app_permissions,
            (std::vector<std::string>{"USER_DOCUMENT", "ACCESS_ENDDEVICE"}));
  ASSERT_EQ(again->users.size(), 3u);
  EXPECT_TRUE(again->users[0].admin);
  const boxsim::RegistryUser& v = again->users[1];
  EXPECT_EQ(v.nickname, "Vera");
  EXPECT_EQ(v.avatar, "v.png");
  EXPECT_EQ(v.phone_numbers, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(v.has_app_install_permission);
  EXPECT_EQ(again->users[2].uid, "x");
  EXPECT_TRUE(again->users[2].admin);
  EXPECT_EQ(again->users[2].nickname, "");
  ASSERT_EQ(again->users[0].devices.size(), 2u);
  const boxsim::RegistryDevice& ok = again->users[0].devices[0];
  EXPECT_EQ(ok.id, "ok");
  EXPECT_EQ(ok.model, "M1");
  EXPECT_FALSE(ok.online);
  EXPECT_TRUE(ok.mobile);
  ASSERT_TRUE(ok.fault.refuse_notify.has_value());
  EXPECT_EQ(ok.fault.refuse_notify->message(), "asleep \"zz\"");
  EXPECT_EQ(again->users[0].devices[1].remark_name, "Den");
  EXPECT_FALSE(again->users[0].devices[1].device_api);
  EXPECT_FALSE(again->users[1].admin);
  ASSERT_NE(again->stubs, nullptr);
  ASSERT_EQ(again->stubs->size(), 2u);
  EXPECT_NE((*again->stubs)[0]->json.find(R"("version":"3")"), std::string::npos);
  EXPECT_NE((*again->stubs)[1]->json.find(R"("comment":"kept as written")"), std::string::npos);

  // The box loaded from the export exports the same registry.
  boxsim::EmulatorOptions o = Options();
  o.certs_dir = dir_ / "again" / "certs";
  o.socket_path = (dir_ / "again" / "raz-apis.socket").string();
  auto second = boxsim::Emulator::Start(*again, o);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ((*second)->ExportRegistry(), exported);
}

// A registry read again: its devices get device APIs of their own and the
// old ones stop.  A registry whose device API cannot start (here for want
// of file descriptors) leaves the running box exactly as it was.
TEST_F(EmulatorTest, ReloadServesTheNewRegistryOrKeepsTheOld) {
  constexpr char kOld[] = R"({"app": {"permissions": ["USER_DOCUMENT"]},
    "stubs": [{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "1"}}],
    "users": [{"uid": "u", "devices": [{"id": "a", "name": "Phone"}, {"id": "off", "fault": {"offline": true}}]}]})";
  // More device APIs than the old registry has: stopping the old ones first
  // would not free enough descriptors for the new.
  constexpr char kNew[] = R"({"users": [
    {"uid": "u", "devices": [{"id": "b"}, {"id": "c"}, {"id": "d"}, {"id": "e"}, {"id": "f"}]},
    {"uid": "v", "role": "admin"}]})";
  ASSERT_NO_FATAL_FAILURE(Start(kOld, Options()));
  auto next = boxsim::ParseRegistry(kNew, "test");
  ASSERT_TRUE(next.ok()) << next.status();
  const std::string url = List("u").at(0).device_api_url();
  const std::string exported = box_->ExportRegistry();
  std::string token;
  ASSERT_TRUE(Token(url, &token).ok());

  absl::Status failed;
  {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers check memory through a pipe of their own, which they
    // cannot open here: they would report every object of the failed start
    // as broken.
    GTEST_SKIP() << "needs file descriptors free for the sanitizers";
#endif
    // Every descriptor number the process may use is taken.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    failed = box_->Reload(*next);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "fake device cannot listen on 127.0.0.1");
  std::vector<boxsim::EndDevice> listed = List("u");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].device_api_url(), url);
  EXPECT_EQ(box_->ExportRegistry(), exported);
  EXPECT_EQ(box_->devices().size(), 2u);
  EXPECT_EQ(box_->stubs().size(), 1u);
  // The device API still serves, and its fault can still be changed.
  ASSERT_TRUE(Token(url, &token).ok());
  EXPECT_TRUE(Notify(url, token, nullptr).ok());
  boxsim::DeviceChange lift;
  lift.fault = boxsim::RegistryFault{};
  EXPECT_TRUE(box_->ChangeDevice("u", "off", lift).ok());
  EXPECT_EQ(Token(List("u").at(1).device_api_url(), &token).error_code(), grpc::OK);

  ASSERT_TRUE(box_->Reload(*next).ok());
  listed = List("u");
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].unique_deivce_id(), "b");
  EXPECT_EQ(Token(listed[4].device_api_url(), &token).error_code(), grpc::OK);
  EXPECT_EQ(Token(url, &token).error_code(), grpc::UNAVAILABLE);  // the old one stopped
  EXPECT_EQ(box_->devices().size(), 5u);
  EXPECT_EQ(box_->stubs().size(), 0u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(deliveries_.size(), 1u);  // kept
}

// Behind a proxy, a listing of the target reaches the application pointed
// at the box's own devices only: those the box has (the registry's, with
// their faults; none for one without a device API), and others emulated
// as they come, a user with them, until a reset.
TEST_F(EmulatorTest, ProxiedListingsNameOnlyTheBoxsOwnDevices) {
  boxsim::GatewayOptions target_options;
  target_options.plain_tcp = true;
  auto target = boxsim::FakeGateway::Start(std::move(target_options));
  ASSERT_TRUE(target.ok()) << target.status();
  const std::string real = "https://203.0.113.7:8443";  // a phone of the real box
  (*target)->SetDevices("u", {boxsim::MakeEndDevice("ok", real, true),
                              boxsim::MakeEndDevice("off", real, true),
                              boxsim::MakeEndDevice("noapi", real, true),
                              boxsim::MakeEndDevice("new", real, false, "Tablet"),
                              boxsim::MakeEndDevice("bare", "", true)});
  (*target)->SetDevices("stranger", {boxsim::MakeEndDevice("s1", real, true)});
  auto proxy = boxsim::ProxyTarget::Open((*target)->tcp_address(), "");
  ASSERT_TRUE(proxy.ok()) << proxy.status();
  boxsim::EmulatorOptions o = Options();
  o.proxy = *proxy;
  std::vector<boxsim::DeviceState> told;
  o.on_proxied_device = [&](const boxsim::DeviceState& d) {
    std::lock_guard lock(mu_);
    told.push_back(d);
  };
  ASSERT_NO_FATAL_FAILURE(Start(kRegistry, std::move(o)));
  auto url_of = [&](const std::string& uid, const std::string& id) {
    return box_->state().Find(uid, id).value().listed.device_api_url();
  };

  std::vector<boxsim::EndDevice> listed = List("u");
  ASSERT_EQ(listed.size(), 5u);
  // The target's names and flags; the box's device APIs.
  EXPECT_EQ(listed[0].device_api_url(), url_of("u", "ok"));
  EXPECT_EQ(listed[1].device_api_url(), url_of("u", "off"));  // refusing, as its fault says
  EXPECT_EQ(listed[2].device_api_url(), "");
  EXPECT_EQ(listed[3].name(), "Tablet");
  EXPECT_FALSE(listed[3].is_online());
  EXPECT_EQ(listed[4].device_api_url(), "");
  const std::string tablet = listed[3].device_api_url();
  EXPECT_EQ(tablet, url_of("u", "new"));
  EXPECT_EQ(List("u")[3].device_api_url(), tablet);  // made once
  std::string token;
  ASSERT_TRUE(Token(tablet, &token).ok());
  ASSERT_TRUE(Notify(tablet, token, nullptr).ok());
  EXPECT_EQ(Token(listed[1].device_api_url(), &token).error_code(), grpc::UNAVAILABLE);

  // A user the box did not know comes with its device.
  ASSERT_EQ(List("stranger").size(), 1u);
  EXPECT_EQ(box_->state().Admin("stranger"), false);
  ASSERT_TRUE(Token(url_of("stranger", "s1"), &token).ok());
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(DeliveryLine(deliveries_[0]),
              R"(notification on new ("Tablet", user u): title "Dinner", body "Ready at 7", no link)");
    EXPECT_EQ(changes_.size(), 3u);  // "new", "bare" and "s1"
    EXPECT_EQ(changes_[0], absl::StrCat(R"(uid "u": device "new" of the proxy's listing emulated at )",
                                        tablet));
    // Told as the target listed them, without its addresses.
    ASSERT_EQ(told.size(), 11u);
    EXPECT_EQ(told[3].listed.name(), "Tablet");
    EXPECT_EQ(told[3].listed.device_api_url(), "");
    EXPECT_TRUE(told[2].device_api);   // the target lists one
    EXPECT_FALSE(told[4].device_api);
  }

  ASSERT_TRUE(box_->Reset().ok());
  EXPECT_EQ(box_->state().Admin("stranger"), std::nullopt);
  EXPECT_FALSE(box_->state().Find("u", "new").ok());
  EXPECT_EQ(Token(tablet, &token).error_code(), grpc::UNAVAILABLE);
  ASSERT_TRUE(Token(List("u").at(3).device_api_url(), &token).ok());  // made again
}

}  // namespace
