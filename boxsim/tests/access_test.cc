// The access policy: a method's annotation against the app's permissions
// and the calling user of the metadata.

#include <string>

#include <gtest/gtest.h>

#include "boxsim/base/schema.h"
#include "boxsim/gateway/access.h"
#include "common/end_device.pb.h"
#include "common/users.pb.h"

namespace {

namespace common = ::cloud::zozurid::apis::common;

// One message is filled in step by step, so each expectation covers the fields set so far. An
// annotation with nothing set still gets words of its own, which tells it apart from a method
// without any.
TEST(Access, AnnotationsInWords) {
  common::SecurityContextRequire r;
  EXPECT_EQ(boxsim::RequirementWords(r), "annotated, no requirement");
  r.add_require_permissions(common::USER_DOCUMENT);
  EXPECT_EQ(boxsim::RequirementWords(r), "permission USER_DOCUMENT");
  // USER_DOCUMENT is still in the list from above, so this second entry turns the wording to the
  // plural. Permissions keep the order they were added in and are joined by commas, while the
  // kinds of requirement are joined by semicolons.
  r.add_require_permissions(common::INSTALL_PACKAGE);
  r.set_require_user_class(common::ADMIN_USER);
  r.set_require_from_backend(true);
  EXPECT_EQ(boxsim::RequirementWords(r),
            "permissions USER_DOCUMENT, INSTALL_PACKAGE; user class ADMIN_USER; from backend only");
}

TEST(Access, PolicyDecisions) {
  // The app holds INSTALL_PACKAGE alone, so a method that needs USER_DOCUMENT is refused even for
  // alice. The flag marks alice as an admin and bob as a plain user; eve is left out on purpose to
  // be an unknown caller.
  const boxsim::AccessPolicy policy({"INSTALL_PACKAGE"}, {{"alice", true}, {"bob", false}});
  common::CheckPasswordRequest alice;
  alice.set_uid("alice");
  common::SetDeviceRemarkNameRequest bobs_device;
  bobs_device.set_uid("bob");
  common::UserID none;
  const struct {
    const char* method;
    const google::protobuf::Message* request;
    const char* caller;  // nullptr: the call names none
    bool allowed;
    // Compared as a whole, so a change of wording in the policy has to be made here too.
    const char* decision;
  } cases[] = {
      {"cloud.zozurid.apis.common.EndDeviceService/ListEndDevices", &bobs_device, nullptr, true,
       ""},
      {"cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk", &none, "alice", false,
       "missing permission USER_DOCUMENT (the registry's \"app\": {\"permissions\": [...]} lists "
       "those the app holds)"},
      {"cloud.zozurid.apis.sys.PackageManager/InstallZID", &none, nullptr, true,
       "app holds INSTALL_PACKAGE"},
      {"cloud.zozurid.apis.common.UserManager/DeleteUser", &none, nullptr, true,
       "user class not judged: no x-zdlapi-uid in the call"},
      // An entry that is present names a caller, even an empty one.
      {"cloud.zozurid.apis.common.UserManager/DeleteUser", &none, "", false,
       "caller \"\" is not a user of the registry"},
      {"cloud.zozurid.apis.common.UserManager/DeleteUser", &none, "bob", false,
       "caller \"bob\" is not an admin"},
      {"cloud.zozurid.apis.common.UserManager/DeleteUser", &none, "alice", true,
       "caller \"alice\" is an admin"},
      {"cloud.zozurid.apis.common.UserManager/ListUIDs", &none, "eve", false,
       "caller \"eve\" is not a user of the registry"},
      {"cloud.zozurid.apis.common.UserManager/ListUIDs", &none, "bob", true,
       "caller \"bob\" is a user"},
      // TARGET_USER: the field "uid" of a request without target_uid_field.
      {"cloud.zozurid.apis.common.UserManager/CheckPassword", &alice, "bob", false,
       "caller \"bob\" is not the target user \"alice\""},
      {"cloud.zozurid.apis.common.EndDeviceService/SetDeviceRemarkName", &bobs_device, "bob", true,
       "caller \"bob\" is the target user"},
      {"cloud.zozurid.apis.common.EndDeviceService/SetDeviceRemarkName", &bobs_device, "alice",
       true, "caller \"alice\" is an admin"},
  };
  for (const auto& c : cases) {
    // Names the failing row. A null caller is replaced first, because appending a null pointer to
    // a string is undefined.
    SCOPED_TRACE(std::string(c.method) + " from " + (c.caller ? c.caller : "(none)"));
    const auto* m = boxsim::FindGatewayMethod(c.method);
    // A fatal check, since m is dereferenced below; a misspelt method ends the test and the later
    // rows do not run.
    ASSERT_NE(m, nullptr);
    // The request of each case is of the method's type or empty; an empty
    // request of another type stands for "no target named".
    std::unique_ptr<google::protobuf::Message> request(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type())->New());
    // CopyFrom demands messages of the same type, so a request of another type is skipped and the
    // new one stays empty.
    if (c.request->GetDescriptor() == m->input_type()) request->CopyFrom(*c.request);
    // Stays unset for nullptr but holds an empty view for "". DeleteUser shows the difference: the
    // first is allowed as not judged, the second is refused as an unknown user.
    std::optional<absl::string_view> caller;
    if (c.caller != nullptr) caller = c.caller;
    boxsim::AccessDecision d = policy.Check(*m, *request, caller);
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.decision, c.decision);
    if (!c.allowed) {
      EXPECT_EQ(d.refusal.code(), absl::StatusCode::kPermissionDenied);
      // The refusal puts the method before the decision, as in
      // "cloud.zozurid.apis.common.UserManager/DeleteUser: caller "bob" is not an admin".
      EXPECT_EQ(d.refusal.message(), std::string(c.method) + ": " + c.decision);
    }
  }
}

}  // namespace
