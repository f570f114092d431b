// The emulated gateway as an application meets it: every call through the
// client kit's own gateway record and clients, over the Unix socket with
// mutual TLS and over plain TCP.  Stubs, the access annotations, the
// built-in services; gateway_calls_test.cc tests the record of each call.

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

// Each TEST_P below runs once per value, so GetParam() is "unix" or "tcp". The strings must equal
// what boxsim::TransportName gives for a logged call, because tests compare the two. The lambda
// makes the value the last part of the test's name, as in
// Transports/GatewayTest.UnaryStubAnswersAndIsLogged/unix.
INSTANTIATE_TEST_SUITE_P(Transports, GatewayTest, ::testing::Values("unix", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GatewayTest, UnaryStubAnswersAndIsLogged) {
  Start(Registry("{}"));
  sys::VersionInfo v;
  grpc::Status s = gw_->Version->Get(Ctx().get(), {}, &v);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(v.version(), "9.9.9");

  // The answerer's name tells who replied: "reg-0" is a stub of the registry, "built-in" a service
  // of the emulator, and an empty name means nobody answered, as tests further down show.
  boxsim::GatewayCall call = OnlyCall("cloud.zozurid.apis.sys.VersionInfoService/Get");
  EXPECT_EQ(boxsim::TransportName(call.transport), GetParam());
  EXPECT_EQ(call.code, absl::StatusCode::kOk);
  EXPECT_EQ(call.answerer.Name(), "reg-0");
  EXPECT_TRUE(call.allowed);
  // An empty requirement goes with allowed being true: a method that demands nothing passes the
  // access check.
  EXPECT_EQ(call.required, "");
}

TEST_P(GatewayTest, ACallIsDoneInTheJournalOnceItsCallerHasTheAnswer) {
  // A test verifies right after the call it makes; the call must not be
  // seen in flight then.
  Start(Registry("{}"));
  // A call that returned before it was logged would show up just now and then, so one round could
  // pass by luck; a hundred make the race likely to be seen.
  for (size_t i = 1; i <= 100; ++i) {
    sys::VersionInfo v;
    ASSERT_TRUE(gw_->Version->Get(Ctx().get(), {}, &v).ok());
    // The size is read as soon as the client returns, without waiting, since a wait would hide the
    // very delay this test looks for. The lock ends with the iteration, so it is not held across
    // the next call.
    std::lock_guard lock(mu_);
    ASSERT_EQ(calls_.size(), i) << "after call " << i;
  }
}

TEST_P(GatewayTest, StreamStubSendsItsRepliesThenItsErrorAndMatchChoosesTheStub) {
  Start(Registry("{}"));
  common::TaskID t1;
  t1.set_id("t1");
  // OpenStream takes the client, a pointer to its method, the context and the request, and returns
  // a stream that is read with Recv().
  auto stream = sdk::OpenStream(*gw_->FileTransfer, &sdk::common::FileTransferServiceClient::QueryTask,
                                Ctx(), t1);
  // Each Recv() gives either one reply or the status that ended the stream. The stub has two
  // replies and an error, so the error must arrive with the third Recv() and must not swallow the
  // replies before it.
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
  // The same status as one line of text, in the form Go's gRPC library prints its errors.
  EXPECT_EQ(sdk::ErrorText(end.status()), "rpc error: code = Aborted desc = queue closed");

  // Another task falls through to the next stub, which ends normally.
  common::TaskID t2;
  t2.set_id("t2");
  auto other = sdk::OpenStream(*gw_->FileTransfer, &sdk::common::FileTransferServiceClient::QueryTask,
                               Ctx(), t2);
  // The id in the request is the one difference from the first call, so it alone makes the first
  // stub pass and the next one answer.
  auto only = other->Recv();
  ASSERT_TRUE(only.ok()) << only.status();
  EXPECT_EQ(only->file_name(), "other.txt");
  // A stream that ends with OK still gives a status and no value from Recv(); IsEndOfStream tells
  // this normal end from a failure such as the kAborted above.
  EXPECT_TRUE(sdk::IsEndOfStream(other->Recv().status()));
  // A set, so the check does not depend on the order in which the two calls are listed. Two
  // different names also prove that each call had its own stub.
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
  // The whole message is compared, because it is an instruction to the user: the method name in
  // the example must be the one that was called, ready to paste into the registry.
  EXPECT_EQ(s.error_message(),
            "cloud.zozurid.apis.common.BoxService/QueryInfo is not emulated: answer it with a stub "
            "in the registry's \"stubs\", e.g. {\"method\": "
            "\"cloud.zozurid.apis.common.BoxService/QueryInfo\", \"reply\": {...}}");
  // A call that nobody answers is logged all the same, with its code and an empty answerer.
  boxsim::GatewayCall call = OnlyCall("cloud.zozurid.apis.common.BoxService/QueryInfo");
  EXPECT_EQ(call.code, absl::StatusCode::kUnimplemented);
  EXPECT_EQ(call.answerer.Name(), "");

  // A method of no gateway schema (here the device API's) is unknown.
  auto channel =
      grpc::CreateChannel(box_->gateway().tcp_address(), grpc::InsecureChannelCredentials());
  ::cloud::zozurid::apis::localdevice::NotifyResponse r;
  // The request goes through a plain channel to the TCP address, whatever the transport of this
  // run, with a client made from the device API's own schema.
  s = ::cloud::zozurid::apis::localdevice::NotificationService::NewStub(channel)->Notify(
      Ctx().get(), {}, &r);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(),
            "unknown method \"cloud.zozurid.apis.localdevice.NotificationService/Notify\": no "
            "gateway schema declares it");
  // Even a method the gateway does not know leaves an entry in the log, under the name the caller
  // used.
  EXPECT_EQ(OnlyCall("cloud.zozurid.apis.localdevice.NotificationService/Notify").code,
            absl::StatusCode::kUnimplemented);
}

TEST_P(GatewayTest, MissingPermissionIsRefusedBeforeTheStub) {
  // The app holds a permission, but not the one MountDisk needs, so holding just any permission is
  // not enough.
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
  // The empty answerer shows that the refusal came first. Had the stub been asked, the name would
  // be "reg-5" and the error "no disk", as in the next test.
  EXPECT_EQ(call.answerer.Name(), "");
}

TEST_P(GatewayTest, HeldPermissionLetsTheCallReachItsStub) {
  Start(Registry(R"({"permissions": ["USER_DOCUMENT"]})"));
  google::protobuf::Empty empty;
  // The stub for MountDisk answers late, so the clock starts before the call. Just a lower limit
  // is checked, which a slow machine cannot break.
  auto start = std::chrono::steady_clock::now();
  grpc::Status s = gw_->PeripheralDevice->MountDisk(Ctx().get(), {}, &empty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // The call still fails, but with the stub's own error: UNAVAILABLE instead of PERMISSION_DENIED
  // proves that it got past the access check.
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "no disk");
  boxsim::GatewayCall call = OnlyCall(kMountDisk);
  EXPECT_TRUE(call.allowed);
  // The decision is kept for allowed calls too and names the permission that let the call through.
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
  // Ctx() without an argument sends no caller entry at all, unlike Ctx("") further down, which
  // sends an empty one. The first leaves the user class unjudged, the second is refused.
  EXPECT_TRUE(gw_->Users->QueryUserInfo(Ctx().get(), bob, &info).ok());
  // Three calls must give three different decisions, so each of bob, mallory and the missing
  // caller has its own reason in the log.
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
  // The role is left unset in the request; it does not matter, as the caller is refused before the
  // change is looked at.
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
  // The target is bob and the caller alice, so a plain comparison of the two would refuse this;
  // her admin role lets it pass.
  EXPECT_TRUE(gw_->Devices->SetDeviceRemarkName(Ctx("alice").get(), rename, &empty).ok());
  // The same request is turned round: now bob is the caller and alice's tv the target. The remark
  // name left from the first rename plays no part, since the call is refused.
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
  // Bob renames his own device, which the TARGET_USER check of this method allows without an admin
  // role.
  grpc::Status s = gw_->Devices->SetDeviceRemarkName(Ctx("bob").get(), rename, &empty);
  ASSERT_TRUE(s.ok()) << s.error_message();

  common::ListEndDeviceRequest list;
  list.set_uid("bob");
  common::ListEndDeviceReply reply;
  ASSERT_TRUE(gw_->Devices->ListEndDevices(Ctx().get(), list, &reply).ok());
  ASSERT_EQ(reply.devices_size(), 1);
  EXPECT_EQ(reply.devices(0).remark_name(), "Bob's phone");
  // Looked up here, while the test has made a single listing; the second one follows below.
  boxsim::GatewayCall call = OnlyCall("cloud.zozurid.apis.common.EndDeviceService/ListEndDevices");
  EXPECT_EQ(call.answerer.Name(), "built-in");

  common::RemoveEndDeviceRequest remove;
  remove.set_uid("bob");
  remove.set_unique_deivce_id("phone");
  ASSERT_TRUE(gw_->Devices->RemoveEndDevice(Ctx().get(), remove, &empty).ok());
  // Removing the same device again is an error, not a silent success, so a caller can tell that
  // nothing was removed.
  s = gw_->Devices->RemoveEndDevice(Ctx().get(), remove, &empty);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  // The reply still holds the phone from the first listing. It is cleared so that the count below
  // belongs to the new answer alone.
  reply.Clear();
  ASSERT_TRUE(gw_->Devices->ListEndDevices(Ctx().get(), list, &reply).ok());
  // A known user without devices gets an empty list with an OK status, not NOT_FOUND.
  EXPECT_EQ(reply.devices_size(), 0);
}

// UserManager answers from the box's users: the read methods describe
// them, the others change them in memory, the access policy follows each
// change, a reset puts them back, and stubs still win.
TEST_P(GatewayTest, UserManagerIsBuiltInFromTheRegistrysUsers) {
  // The registry is written out here and has no stubs, so the built-in service has to answer.
  // Alice has a full profile; bob has just a uid and a device, which shows the defaults.
  Start(R"({"users": [
    {"uid": "alice", "role": "admin", "nickname": "Ally", "avatar": "a.png",
     "phoneNumbers": ["+1 555 0100", "+1 555 0101"], "hasAppInstallPermission": true},
    {"uid": "bob", "devices": [{"id": "phone"}]}]})");
  google::protobuf::Empty none;
  auto uids = [&](const char* caller) {
    common::ListUIDsReply reply;
    grpc::Status s = gw_->Users->ListUIDs(Ctx(caller).get(), {}, &reply);
    // EXPECT and not ASSERT: the lambda returns a value, and gtest's ASSERT macros work just in
    // functions that return void. After a failure the list is simply empty.
    EXPECT_TRUE(s.ok()) << s.error_message();
    return std::vector<std::string>(reply.uids().begin(), reply.uids().end());
  };
  // The lookup is made as bob, so it works just while bob is a user of the box. Without a status
  // argument a failure is not reported here; it shows as empty fields in the reply.
  auto info = [&](const char* uid, grpc::Status* status = nullptr) {
    common::UserID id;
    id.set_uid(uid);
    common::UserInfo reply;
    grpc::Status s = gw_->Users->QueryUserInfo(Ctx("bob").get(), id, &reply);
    if (status != nullptr) *status = s;
    return reply;
  };
  // Returns the status instead of checking it, as the same helper serves calls that must succeed
  // and calls that must be refused. The helpers for role, removal and update do likewise.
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
    // Each update also sends one phone number. Bob starts with none, so he has exactly one after
    // his update below.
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
  // Bob's registry entry names no role, and a user without one counts as a normal user.
  EXPECT_EQ(info("bob").role(), common::ROLE_NORMAL);
  grpc::Status s;
  info("zed", &s);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "no user \"zed\"");
  // This has to stay ahead of the next uids() call, as the test has listed the users once so far.
  EXPECT_EQ(OnlyCall("cloud.zozurid.apis.common.UserManager/ListUIDs").answerer.Name(), "built-in");

  // Refusals by role, before any change.
  const struct {
    const char* what;
    // Kept as a function, not as a result, so that each call runs inside the loop, under its own
    // trace.
    std::function<grpc::Status()> call;
    // Part of the expected message; the text around it is not compared.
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
  // None of these calls may change anything, and later steps depend on it: alice's creation of
  // dave would end in ALREADY_EXISTS had bob's attempt gone through, and the listing after it has
  // no eve.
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
  // The uid is the key: a second creation fails and does not replace the first user.
  EXPECT_EQ(create("alice", "dave").error_code(), grpc::StatusCode::ALREADY_EXISTS);
  // The bytes are "café" in UTF-8, a well-formed string that is still refused as a uid, so it is
  // missing from the listing below.
  EXPECT_EQ(create("alice", "caf\xc3\xa9").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Dave himself is the caller, so this also shows that the access check knows a user as soon as
  // he is created.
  EXPECT_EQ(uids("dave"), (std::vector<std::string>{"alice", "bob", "dave"}));
  ASSERT_TRUE(role("alice", "bob", common::ROLE_ADMIN).ok());
  // The cast sends a number in place of a named role. It is refused and leaves bob's role alone:
  // he still passes as an admin in the removal below.
  EXPECT_EQ(role("alice", "bob", static_cast<common::Role>(7)).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  ASSERT_TRUE(remove("bob", "dave").ok());  // bob passes ADMIN_USER now
  // Bob passes the access check again, so the answer is about the missing user: NOT_FOUND, not
  // PERMISSION_DENIED.
  EXPECT_EQ(remove("bob", "dave").error_code(), grpc::StatusCode::NOT_FOUND);
  common::ListUIDsReply listed;
  // Called directly, because uids() expects success.
  s = gw_->Users->ListUIDs(Ctx("dave").get(), {}, &listed);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED) << "a deleted user is refused";
  ASSERT_TRUE(remove("alice", "bob").ok());  // with his devices
  // Read from the box state itself: for a deleted user the listing is empty.
  EXPECT_EQ(box_->state().Listing("bob").size(), 0u);
  EXPECT_EQ(uids(nullptr), (std::vector<std::string>{"alice"}));
  {
    // The braces release mu_ before the reset and the calls that follow.
    std::lock_guard lock(mu_);
    // The change must be reported as exactly this text; std::find compares whole strings, not
    // parts.
    EXPECT_NE(std::find(changes_.begin(), changes_.end(), "uid \"bob\": role set to ROLE_ADMIN"),
              changes_.end());
  }

  // A reset puts the registry's users back, roles and profiles too.
  ASSERT_TRUE(box_->Reset().ok());
  // Both directions are undone at once: bob, who was deleted, is back, and dave, who was created,
  // is gone.
  EXPECT_EQ(uids("bob"), (std::vector<std::string>{"alice", "bob"}));
  // The registry gives bob no nickname, so "Bobby" must not outlive the reset.
  EXPECT_EQ(info("bob").nickname(), "");
  EXPECT_EQ(box_->state().Listing("bob").size(), 1u);
  // Bob had been made an admin. After the reset he is a normal user again, and the call is refused
  // as it was at the start.
  EXPECT_EQ(create("bob", "dave").error_code(), grpc::StatusCode::PERMISSION_DENIED);

  // Stubs still win over the built-in answer.
  auto stub = boxsim::Stubs::Parse(R"([{"method": "cloud.zozurid.apis.common.UserManager/ListUIDs",
                                        "reply": {"uids": ["stubbed"]}}])");
  ASSERT_TRUE(stub.ok()) << stub.status();
  // Added to the running box: the same ListUIDs call that gave alice and bob a moment ago now
  // gives the stub's reply.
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
  // Sent without a caller, so the user class is not judged and the rename goes through.
  ASSERT_TRUE(gw_->Devices->SetDeviceRemarkName(Ctx().get(), rename, &empty).ok());
  // Find() reads the box state directly, past the gateway, and so proves that the rename was
  // stored there.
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
  // The change was made through the emulator object and is read back through the gateway, the
  // opposite way to the rename above.
  EXPECT_FALSE(reply.devices(0).is_online());

  common::RemoveEndDeviceRequest remove;
  remove.set_uid("alice");
  remove.set_unique_deivce_id("tv");
  ASSERT_TRUE(gw_->Devices->RemoveEndDevice(Ctx().get(), remove, &empty).ok());
  EXPECT_EQ(box_->state().Find("alice", "tv").status().code(), absl::StatusCode::kNotFound);
  // After a removal through the gateway, the console's way of changing a device must fail as well
  // and must not bring the device back.
  EXPECT_EQ(box_->ChangeDevice("alice", "tv", offline).status().code(),
            absl::StatusCode::kNotFound);

  // A refused call reaches the state with what was required and why.
  grpc::Status s = gw_->PeripheralDevice->MountDisk(Ctx().get(), {}, &empty);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  OnlyCall(kMountDisk);  // reported, and so kept
  std::vector<boxsim::GatewayCall> kept = box_->state().snapshot().calls;
  // The state keeps the earlier calls of this test too, so the refused one is searched for by its
  // method.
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

}  // namespace
