// Every schema file registers at start-up, with its services and the access
// annotations readable through reflection.
#include "common/security_context.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"

namespace zozurid::sdk {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
namespace pb = ::cloud::zozurid::apis::common;

const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

TEST(Registry, EverySchemaFileIsRegisteredWithItsServices) {
  const struct {
    const char* file;
    std::vector<const char*> services;
  } files[] = {
      {"common/security_context.proto", {"cloud.zozurid.apis.common.PermissionManager"}},
      {"common/end_device.proto", {"cloud.zozurid.apis.common.EndDeviceService"}},
      {"localdevice/permission.proto", {"cloud.zozurid.apis.localdevice.PermissionManager"}},
      {"localdevice/notification.proto",
       {"cloud.zozurid.apis.localdevice.NotificationService"}},
  };
  for (const auto& f : files) {
    const FileDescriptor* file = Pool().FindFileByName(f.file);
    ASSERT_NE(file, nullptr) << f.file;
    ASSERT_EQ(file->service_count(), static_cast<int>(f.services.size())) << f.file;
    for (size_t i = 0; i < f.services.size(); ++i) {
      EXPECT_EQ(file->service(i)->full_name(), f.services[i]);
    }
  }
}

// The annotation of a method, or nullopt where it has none.
std::optional<pb::SecurityContextRequire> Annotation(const char* method) {
  const MethodDescriptor* m = Pool().FindMethodByName(method);
  EXPECT_NE(m, nullptr) << method;
  if (m == nullptr || !m->options().HasExtension(pb::scontext)) return std::nullopt;
  return m->options().GetExtension(pb::scontext);
}

TEST(Registry, AnnotationsReadBack) {
  EXPECT_FALSE(Annotation("cloud.zozurid.apis.common.EndDeviceService.ListEndDevices"));
  for (const char* m : {"cloud.zozurid.apis.common.EndDeviceService.RemoveEndDevice",
                        "cloud.zozurid.apis.common.EndDeviceService.SetDeviceRemarkName"}) {
    std::optional<pb::SecurityContextRequire> a = Annotation(m);
    ASSERT_TRUE(a) << m;
    EXPECT_EQ(a->require_user_class(), pb::TARGET_USER);
    EXPECT_EQ(a->require_permissions_size(), 0);
    EXPECT_FALSE(a->require_from_backend());
    EXPECT_FALSE(a->disable_behalf_of_uid());
  }
  const google::protobuf::FieldDescriptor* ext =
      Pool().FindExtensionByName("cloud.zozurid.apis.common.target_uid_field");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 70001);
  EXPECT_EQ(ext->json_name(), "targetUidField");
}

TEST(Registry, OptionalFieldsHaveSyntheticOneofs) {
  const struct {
    const char* message;
    const char* field;
  } fields[] = {
      {"cloud.zozurid.apis.common.EndDevice", "is_wifi"},
      {"cloud.zozurid.apis.localdevice.NotifyRequest", "deeplink_url"},
  };
  for (const auto& f : fields) {
    const auto* field = Pool().FindMessageTypeByName(f.message)->FindFieldByName(f.field);
    ASSERT_NE(field, nullptr);
    ASSERT_NE(field->containing_oneof(), nullptr);
    EXPECT_EQ(field->containing_oneof()->name(), std::string("_") + f.field);
    EXPECT_TRUE(field->has_presence());
  }
}

}  // namespace
}  // namespace zozurid::sdk
