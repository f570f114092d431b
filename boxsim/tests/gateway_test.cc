// The emulated gateway as an application meets it: every call through the
// client kit's own gateway record and clients, over the Unix socket with
// mutual TLS and over plain TCP.  Stubs, the access annotations, the
// built-in EndDeviceService and the record of each call.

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
#include "boxsim/tests/kit_box.h"
#include "zozurid/sdk/gateway.h"

namespace {

namespace sdk = ::zozurid::sdk;
namespace common = ::cloud::zozurid::apis::common;
namespace sys = ::cloud::zozurid::apis::sys;

constexpr char kMountDisk[] = "cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk";
constexpr char kQueryTask[] = "cloud.zozurid.apis.common.FileTransferService/QueryTask";

// Stubs of each kind, the users a policy judges, and the app's permissions
// spliced in by each test.
std::string Registry(const std::string& app) {
  return R"({"app": )" + app + R"(,
  "users": [
    {"uid": "alice", "role": "admin", "devices": [{"id": "tv", "name": "TV"}]},
    {"uid": "bob", "devices": [{"id": "phone", "name": "Phone", "remarkName": "old"}]}],
  "stubs": [
    {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "9.9.9"}},
    {"method": "/cloud.zozurid.apis.common.FileTransferService/QueryTask", "match": {"id": "t1"},
     "replies": [{"fileName": "a.txt", "status": "Transmitting"},
                 {"fileName": "a.txt", "status": "Finished"}],
     "error": {"code": "ABORTED", "message": "queue closed"}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
     "replies": [{"fileName": "other.txt"}]},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "bob"},
     "reply": {"uid": "bob", "nickname": "Bob"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "error": {"code": "NOT_FOUND", "message": "no such user"}},
    {"method": "cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk",
     "error": {"code": "UNAVAILABLE", "message": "no disk"}, "delayMs": 50}]})";
}

// The threads of this process now.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class GatewayTest : public KitBox {
 protected:
  // Starts the emulator with `registry` and dials it through the kit.
  void Start(const std::string& registry) {
    boxsim::EmulatorOptions o;
    o.on_call = [this](const boxsim::GatewayCall& c) {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
    };
    o.on_change = [this](const std::string& what) {
      std::lock_guard lock(mu_);
      changes_.push_back(what);
    };
    StartBox(registry, std::move(o));
  }

  // The records of the calls of `method`, once `n` have been reported.  A
  // call is reported just before its status goes out; calls close together
  // may be reported in either order.
  std::vector<boxsim::GatewayCall> Calls(const std::string& method, size_t n) {
    std::vector<boxsim::GatewayCall> found;
    for (int i = 0; i < 200 && found.size() < n; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(mu_);
      found.clear();
      for (const auto& c : calls_) {
        if (c.method == method) found.push_back(c);
      }
    }
    EXPECT_EQ(found.size(), n) << "calls of " << method;
    found.resize(n);
    return found;
  }

  boxsim::GatewayCall OnlyCall(const std::string& method) { return Calls(method, 1)[0]; }

  // The status of a unary call of `method` ("/package.Service/Rpc", known to
  // the gateway or not) with `bytes` as its request, through no schema.
  grpc::Status RawCall(const std::string& method, const std::string& bytes) {
    grpc::GenericStub generic(channel_);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1), reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    std::mutex mu;
    std::condition_variable cv;
    std::optional<grpc::Status> done;
    generic.UnaryCall(&ctx, method, {}, &request, &reply, [&](grpc::Status got) {
      std::lock_guard lock(mu);
      done = got;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done.has_value(); });
    return *done;
  }

  std::mutex mu_;
  std::vector<boxsim::GatewayCall> calls_;
  std::vector<std::string> changes_;  // what on_change said
};

INSTANTIATE_TEST_SUITE_P(Transports, GatewayTest, ::testing::Values("unix", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GatewayTest, UnaryStubAnswersAndIsLogged) {
  Start(Registry("{}"));
  sys::VersionInfo v;
  grpc::Status s = gw_->Version->Get(Ctx().get(), {}, &v);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(v.version(), "9.9.9");

  boxsim::GatewayCall call = OnlyCall("cloud.zozurid.apis.sys.VersionInfoService/Get");
  EXPECT_EQ(boxsim::TransportName(call.transport), GetParam());
  EXPECT_EQ(call.code, absl::StatusCode::kOk);
  EXPECT_EQ(call.answerer.Name(), "reg-0");
  EXPECT_TRUE(call.allowed);
  EXPECT_EQ(call.required, "");
}

TEST_P(GatewayTest, ACallIsDoneInTheJournalOnceItsCallerHasTheAnswer) {
  // A test verifies right after the call it makes; the call must not be
  // seen in flight then.
  Start(Registry("{}"));
  for (size_t i = 1; i <= 100; ++i) {
    sys::VersionInfo v;
    ASSERT_TRUE(gw_->Version->Get(Ctx().get(), {}, &v).ok());
    std::lock_guard lock(mu_);
    ASSERT_EQ(calls_.size(), i) << "after call " << i;
  }
}

TEST_P(GatewayTest, StreamStubSendsItsRepliesThenItsErrorAndMatchChoosesTheStub) {
  Start(Registry("{}"));
  common::TaskID t1;
  t1.set_id("t1");
  auto stream = sdk::OpenStream(*gw_->FileTransfer, &sdk::common::FileTransferServiceClient::QueryTask,
                                Ctx(), t1);
  auto first = stream->Recv();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->file_name(), "a.txt");
  EXPECT_EQ(first->status(), common::Transmitting);
  auto second = stream->Recv();
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(second->status(), common::Finished);
  auto end = stream->Recv();
  EXPECT_EQ(end.status().code(), absl::StatusCode::kAborted);
  EXPECT_EQ(end.status().message(), "queue closed");
  EXPECT_EQ(sdk::ErrorText(end.status()), "rpc error: code = Aborted desc = queue closed");

  // Another task falls through to the next stub, which ends normally.
  common::TaskID t2;
  t2.set_id("t2");
  auto other = sdk::OpenStream(*gw_->FileTransfer, &sdk::common::FileTransferServiceClient::QueryTask,
                               Ctx(), t2);
  auto only = other->Recv();
  ASSERT_TRUE(only.ok()) << only.status();
  EXPECT_EQ(only->file_name(), "other.txt");
  EXPECT_TRUE(sdk::IsEndOfStream(other->Recv().status()));
  std::set<std::string> answered;
  for (const auto& c : Calls("cloud.zozurid.apis.common.FileTransferService/QueryTask", 2)) {
    answered.insert(c.answerer.Name());
  }
  EXPECT_EQ(answered, (std::set<std::string>{"reg-1", "reg-2"}));
}

TEST_P(GatewayTest, WithoutAStubACallIsUnimplementedAndSaysHowToStubIt) {
  Start(Registry("{}"));
  common::BoxInfo info;
  grpc::Status s = gw_->Box->QueryInfo(Ctx().get(), {}, &info);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(),
            "cloud.zozurid.apis.common.BoxService/QueryInfo is not emulated: answer it with a stub "
            "in the registry's \"stubs\", e.g. {\"method\": "
            "\"cloud.zozurid.apis.common.BoxService/QueryInfo\", \"reply\": {...}}");
  boxsim::GatewayCall call = OnlyCall("cloud.zozurid.apis.common.BoxService/QueryInfo");
  EXPECT_EQ(call.code, absl::StatusCode::kUnimplemented);
  EXPECT_EQ(call.answerer.Name(), "");

  // A method of no gateway schema (here the device API's) is unknown.
  auto channel =
      grpc::CreateChannel(box_->gateway().tcp_address(), grpc::InsecureChannelCredentials());
  ::cloud::zozurid::apis::localdevice::NotifyResponse r;
  s = ::cloud::zozurid::apis::localdevice::NotificationService::NewStub(channel)->Notify(
      Ctx().get(), {}, &r);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(),
            "unknown method \"cloud.zozurid.apis.localdevice.NotificationService/Notify\": no "
            "gateway schema declares it");
  EXPECT_EQ(OnlyCall("cloud.zozurid.apis.localdevice.NotificationService/Notify").code,
            absl::StatusCode::kUnimplemented);
}

TEST_P(GatewayTest, MissingPermissionIsRefusedBeforeTheStub) {
  Start(Registry(R"({"permissions": ["INSTALL_PACKAGE"]})"));
  common::MountDiskRequest req;
  req.set_uuid("disk-1");
  google::protobuf::Empty empty;
  grpc::Status s = gw_->PeripheralDevice->MountDisk(Ctx().get(), req, &empty);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(s.error_message().find("missing permission USER_DOCUMENT"), std::string::npos)
      << s.error_message();
  boxsim::GatewayCall call = OnlyCall(kMountDisk);
  EXPECT_EQ(call.required, "permission USER_DOCUMENT");
  EXPECT_FALSE(call.allowed);
  EXPECT_EQ(call.answerer.Name(), "");
}

TEST_P(GatewayTest, HeldPermissionLetsTheCallReachItsStub) {
  Start(Registry(R"({"permissions": ["USER_DOCUMENT"]})"));
  google::protobuf::Empty empty;
  auto start = std::chrono::steady_clock::now();
  grpc::Status s = gw_->PeripheralDevice->MountDisk(Ctx().get(), {}, &empty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "no disk");
  boxsim::GatewayCall call = OnlyCall(kMountDisk);
  EXPECT_TRUE(call.allowed);
  EXPECT_EQ(call.decision, "app holds USER_DOCUMENT");
  EXPECT_EQ(call.answerer.Name(), "reg-5");
}

TEST_P(GatewayTest, UserClassesJudgeTheCallerOfTheMetadata) {
  Start(Registry("{}"));
  common::UserID bob;
  bob.set_uid("bob");
  common::UserInfo info;
  // NORMAL_USER: a user of the registry passes, a stranger does not, and
  // without a caller the class is not judged.
  EXPECT_TRUE(gw_->Users->QueryUserInfo(Ctx("bob").get(), bob, &info).ok());
  EXPECT_EQ(info.nickname(), "Bob");
  grpc::Status s = gw_->Users->QueryUserInfo(Ctx("mallory").get(), bob, &info);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(s.error_message().find("\"mallory\" is not a user of the registry"), std::string::npos);
  EXPECT_TRUE(gw_->Users->QueryUserInfo(Ctx().get(), bob, &info).ok());
  std::set<std::string> decisions;
  for (const auto& c : Calls("cloud.zozurid.apis.common.UserManager/QueryUserInfo", 3)) {
    decisions.insert(c.decision);
  }
  EXPECT_EQ(decisions, (std::set<std::string>{
                           "caller \"bob\" is a user", "caller \"mallory\" is not a user of the registry",
                           "user class not judged: no x-zdlapi-uid in the call"}));

  // An entry that is present but empty names a caller the registry does not
  // know: ADMIN_USER is refused, not waved through.
  common::ChangeRoleReqeust role;
  role.set_uid("bob");
  google::protobuf::Empty none;
  s = gw_->Users->ChangeRole(Ctx("").get(), role, &none);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(s.error_message().find("caller \"\" is not a user of the registry"), std::string::npos)
      << s.error_message();

  // TARGET_USER on the built-in service: bob may rename only his own
  // devices; alice, an admin, anyone's.
  common::SetDeviceRemarkNameRequest rename;
  rename.set_uid("bob");
  rename.set_unique_device_id("phone");
  rename.set_remark_name("by alice");
  google::protobuf::Empty empty;
  EXPECT_TRUE(gw_->Devices->SetDeviceRemarkName(Ctx("alice").get(), rename, &empty).ok());
  rename.set_uid("alice");
  rename.set_unique_device_id("tv");
  s = gw_->Devices->SetDeviceRemarkName(Ctx("bob").get(), rename, &empty);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(s.error_message().find("\"bob\" is not the target user \"alice\""), std::string::npos)
      << s.error_message();
}

TEST_P(GatewayTest, BuiltInRenameAndRemoveAreSeenByTheNextListing) {
  Start(Registry("{}"));
  google::protobuf::Empty empty;
  common::SetDeviceRemarkNameRequest rename;
  rename.set_uid("bob");
  rename.set_unique_device_id("phone");
  rename.set_remark_name("Bob's phone");
  grpc::Status s = gw_->Devices->SetDeviceRemarkName(Ctx("bob").get(), rename, &empty);
  ASSERT_TRUE(s.ok()) << s.error_message();

  common::ListEndDeviceRequest list;
  list.set_uid("bob");
  common::ListEndDeviceReply reply;
  ASSERT_TRUE(gw_->Devices->ListEndDevices(Ctx().get(), list, &reply).ok());
  ASSERT_EQ(reply.devices_size(), 1);
  EXPECT_EQ(reply.devices(0).remark_name(), "Bob's phone");
  boxsim::GatewayCall call = OnlyCall("cloud.zozurid.apis.common.EndDeviceService/ListEndDevices");
  EXPECT_EQ(call.answerer.Name(), "built-in");

  common::RemoveEndDeviceRequest remove;
  remove.set_uid("bob");
  remove.set_unique_deivce_id("phone");
  ASSERT_TRUE(gw_->Devices->RemoveEndDevice(Ctx().get(), remove, &empty).ok());
  s = gw_->Devices->RemoveEndDevice(Ctx().get(), remove, &empty);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  reply.Clear();
  ASSERT_TRUE(gw_->Devices->ListEndDevices(Ctx().get(), list, &reply).ok());
  EXPECT_EQ(reply.devices_size(), 0);
}

// UserManager answers from the box's users: the read methods describe
// them, the others change them in memory, the access policy follows each
// change, a reset puts them back, and stubs still win.
TEST_P(GatewayTest, UserManagerIsBuiltInFromTheRegistrysUsers) {
  Start(R"({"users": [
    {"uid": "alice", "role": "admin", "nickname": "Ally", "avatar": "a.png",
     "phoneNumbers": ["+1 555 0100", "+1 555 0101"], "hasAppInstallPermission": true},
    {"uid": "bob", "devices": [{"id": "phone"}]}]})");
  google::protobuf::Empty none;
  auto uids = [&](const char* caller) {
    common::ListUIDsReply reply;
    grpc::Status s = gw_->Users->ListUIDs(Ctx(caller).get(), {}, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return std::vector<std::string>(reply.uids().begin(), reply.uids().end());
  };
  auto info = [&](const char* uid, grpc::Status* status = nullptr) {
    common::UserID id;
    id.set_uid(uid);
    common::UserInfo reply;
    grpc::Status s = gw_->Users->QueryUserInfo(Ctx("bob").get(), id, &reply);
    if (status != nullptr) *status = s;
    return reply;
  };
  auto create = [&](const char* caller, const char* uid) {
    common::CreateUserRequest req;
    req.set_uid(uid);
    req.set_password("hunter2");
    return gw_->Users->CreateUser(Ctx(caller).get(), req, &none);
  };
  auto role = [&](const char* caller, const char* uid, common::Role role) {
    common::ChangeRoleReqeust req;
    req.set_uid(uid);
    req.set_role(role);
    return gw_->Users->ChangeRole(Ctx(caller).get(), req, &none);
  };
  auto remove = [&](const char* caller, const char* uid) {
    common::DeleteUserRequest req;
    req.set_uid(uid);
    return gw_->Users->DeleteUser(Ctx(caller).get(), req, &none);
  };
  auto update = [&](const char* caller, const char* uid, const char* nickname) {
    common::UpdateUserInfoRequest req;
    req.set_uid(uid);
    req.set_nickname(nickname);
    req.add_phone_number("+1 555 0199");
    return gw_->Users->UpdateUserInfo(Ctx(caller).get(), req, &none);
  };

  // Reads.
  EXPECT_EQ(uids("bob"), (std::vector<std::string>{"alice", "bob"}));
  common::UserInfo alice = info("alice");
  EXPECT_EQ(alice.uid(), "alice");
  EXPECT_EQ(alice.role(), common::ROLE_ADMIN);
  EXPECT_EQ(alice.nickname(), "Ally");
  EXPECT_EQ(alice.avatar(), "a.png");
  EXPECT_EQ(std::vector<std::string>(alice.phone_number().begin(), alice.phone_number().end()),
            (std::vector<std::string>{"+1 555 0100", "+1 555 0101"}));
  EXPECT_TRUE(alice.has_app_install_permission());
  EXPECT_EQ(info("bob").role(), common::ROLE_NORMAL);
  grpc::Status s;
  info("zed", &s);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "no user \"zed\"");
  EXPECT_EQ(OnlyCall("cloud.zozurid.apis.common.UserManager/ListUIDs").answerer.Name(), "built-in");

  // Refusals by role, before any change.
  const struct {
    const char* what;
    std::function<grpc::Status()> call;
    const char* refusal;
  } refused[] = {
      {"create by a user", [&] { return create("bob", "dave"); }, "\"bob\" is not an admin"},
      {"role by a user", [&] { return role("bob", "bob", common::ROLE_ADMIN); },
       "\"bob\" is not an admin"},
      {"delete by a user", [&] { return remove("bob", "alice"); }, "\"bob\" is not an admin"},
      {"another's profile", [&] { return update("bob", "alice", "x"); },
       "\"bob\" is not the target user \"alice\""},
      {"a stranger", [&] { return create("dave", "eve"); },
       "\"dave\" is not a user of the registry"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    s = r.call();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_NE(s.error_message().find(r.refusal), std::string::npos) << s.error_message();
  }

  // Changes, each seen by the next call and by the access policy.
  ASSERT_TRUE(update("bob", "bob", "Bobby").ok());
  EXPECT_EQ(info("bob").nickname(), "Bobby");
  EXPECT_EQ(info("bob").phone_number_size(), 1);
  ASSERT_TRUE(create("alice", "dave").ok());
  EXPECT_EQ(create("alice", "dave").error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(create("alice", "caf\xc3\xa9").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(uids("dave"), (std::vector<std::string>{"alice", "bob", "dave"}));
  ASSERT_TRUE(role("alice", "bob", common::ROLE_ADMIN).ok());
  EXPECT_EQ(role("alice", "bob", static_cast<common::Role>(7)).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  ASSERT_TRUE(remove("bob", "dave").ok());  // bob passes ADMIN_USER now
  EXPECT_EQ(remove("bob", "dave").error_code(), grpc::StatusCode::NOT_FOUND);
  common::ListUIDsReply listed;
  s = gw_->Users->ListUIDs(Ctx("dave").get(), {}, &listed);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED) << "a deleted user is refused";
  ASSERT_TRUE(remove("alice", "bob").ok());  // with his devices
  EXPECT_EQ(box_->state().Listing("bob").size(), 0u);
  EXPECT_EQ(uids(nullptr), (std::vector<std::string>{"alice"}));
  {
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(changes_.begin(), changes_.end(), "uid \"bob\": role set to ROLE_ADMIN"),
              changes_.end());
  }

  // A reset puts the registry's users back, roles and profiles too.
  ASSERT_TRUE(box_->Reset().ok());
  EXPECT_EQ(uids("bob"), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(info("bob").nickname(), "");
  EXPECT_EQ(box_->state().Listing("bob").size(), 1u);
  EXPECT_EQ(create("bob", "dave").error_code(), grpc::StatusCode::PERMISSION_DENIED);

  // Stubs still win over the built-in answer.
  auto stub = boxsim::Stubs::Parse(R"([{"method": "cloud.zozurid.apis.common.UserManager/ListUIDs",
                                        "reply": {"uids": ["stubbed"]}}])");
  ASSERT_TRUE(stub.ok()) << stub.status();
  box_->stubs().Add(*stub);
  EXPECT_EQ(uids("bob"), (std::vector<std::string>{"stubbed"}));
}

// The gateway and the console share one box state: what either changes the
// other sees, and every call is kept in it with its access decision.
TEST_P(GatewayTest, GatewayAndConsoleShareTheBoxState) {
  Start(Registry(R"({"permissions": ["INSTALL_PACKAGE"]})"));
  google::protobuf::Empty empty;
  common::SetDeviceRemarkNameRequest rename;
  rename.set_uid("bob");
  rename.set_unique_device_id("phone");
  rename.set_remark_name("Bob's phone");
  ASSERT_TRUE(gw_->Devices->SetDeviceRemarkName(Ctx().get(), rename, &empty).ok());
  auto phone = box_->state().Find("bob", "phone");
  ASSERT_TRUE(phone.ok()) << phone.status();
  EXPECT_EQ(phone->listed.remark_name(), "Bob's phone");

  // A device switched offline as the console does is listed so.
  boxsim::DeviceChange offline;
  offline.online = false;
  ASSERT_TRUE(box_->ChangeDevice("alice", "tv", offline).ok());
  common::ListEndDeviceRequest list;
  list.set_uid("alice");
  common::ListEndDeviceReply reply;
  ASSERT_TRUE(gw_->Devices->ListEndDevices(Ctx().get(), list, &reply).ok());
  ASSERT_EQ(reply.devices_size(), 1);
  EXPECT_FALSE(reply.devices(0).is_online());

  common::RemoveEndDeviceRequest remove;
  remove.set_uid("alice");
  remove.set_unique_deivce_id("tv");
  ASSERT_TRUE(gw_->Devices->RemoveEndDevice(Ctx().get(), remove, &empty).ok());
  EXPECT_EQ(box_->state().Find("alice", "tv").status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(box_->ChangeDevice("alice", "tv", offline).status().code(),
            absl::StatusCode::kNotFound);

  // A refused call reaches the state with what was required and why.
  grpc::Status s = gw_->PeripheralDevice->MountDisk(Ctx().get(), {}, &empty);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  OnlyCall(kMountDisk);  // reported, and so kept
  std::vector<boxsim::GatewayCall> kept = box_->state().snapshot().calls;
  auto denied = std::find_if(kept.begin(), kept.end(),
                             [](const auto& c) { return c.method == kMountDisk; });
  ASSERT_NE(denied, kept.end());
  EXPECT_EQ(boxsim::TransportName(denied->transport), GetParam());
  EXPECT_EQ(denied->code, absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(denied->required, "permission USER_DOCUMENT");
  EXPECT_FALSE(denied->allowed);
  EXPECT_NE(denied->decision.find("missing permission USER_DOCUMENT"), std::string::npos)
      << denied->decision;
}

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
