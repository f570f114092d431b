// Every schema file registers at start-up, with its services and the access
// annotations readable through reflection.
#include "common/security_context.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "zozurid/sdk/registration.h"

#include <map>
#include "common/filetrans.grpc.pb.h"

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
      {"common/box.proto", {"cloud.zozurid.apis.common.BoxService"}},
      {"common/users.proto", {"cloud.zozurid.apis.common.UserManager"}},
      {"common/peripheral_device.proto", {"cloud.zozurid.apis.common.PeripheralDeviceService"}},
      {"common/iscsi.proto", {"cloud.zozurid.apis.common.ISCSIService"}},
      {"common/filetrans.proto", {"cloud.zozurid.apis.common.FileTransferService"}},
      {"common/message.proto", {"cloud.zozurid.apis.common.MessageService"}},
      {"sys/stats/cgroup_metrics.proto", {}},
      {"sys/package_manager.proto", {"cloud.zozurid.apis.sys.PackageManager"}},
      {"sys/ingress.proto",
       {"cloud.zozurid.apis.sys.AccessControlerService", "cloud.zozurid.apis.sys.UserSessionService"}},
      {"sys/btrfs.proto", {"cloud.zozurid.apis.sys.BtrfsUtil"}},
      {"sys/dirmon.proto", {"cloud.zozurid.apis.sys.DirMonitor"}},
      {"sys/tvos.proto", {"cloud.zozurid.apis.sys.TvOS"}},
      {"sys/version.proto", {"cloud.zozurid.apis.sys.VersionInfoService"}},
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

// Every annotated method of the registered schemas, with its requirement
// in words: permissions and user class.
TEST(Registry, AnnotatedMethodsAreExactlyThese) {
  const std::map<std::string, std::string> want = {
      {"common.EndDeviceService.RemoveEndDevice", "class 3"},
      {"common.EndDeviceService.SetDeviceRemarkName", "class 3"},
      {"common.UserManager.ListUIDs", "class 1"},
      {"common.UserManager.QueryUserInfo", "class 1"},
      {"common.UserManager.UpdateUserInfo", "class 3"},
      {"common.UserManager.ChangeRole", "class 2"},
      {"common.UserManager.ResetPassword", "class 3"},
      {"common.UserManager.DeleteUser", "class 2"},
      {"common.UserManager.CreateUser", "class 2"},
      {"common.UserManager.ForceResetPassword", "class 2"},
      {"common.UserManager.CheckPassword", "class 3"},
      {"common.PeripheralDeviceService.MountDisk", "permissions 0"},
      {"sys.PackageManager.InstallZID", "permissions 1"},
      {"sys.PackageManager.ListZID", "class 2"},
      {"sys.PackageManager.Uninstall", "permissions 1"},
      {"sys.PackageManager.SetUserPermissions", "class 2"},
      {"sys.PackageManager.GetUserPermissions", "class 2"},
      {"sys.PackageManager.PauseAppDownload", "permissions 1"},
      {"sys.PackageManager.Install", "permissions 1"},
  };
  std::map<std::string, std::string> got;
  for (const char* name : {"common/end_device.proto", "common/users.proto",
                           "common/peripheral_device.proto", "common/box.proto",
                           "common/iscsi.proto", "common/filetrans.proto", "common/message.proto",
                           "common/security_context.proto", "sys/package_manager.proto",
                           "sys/ingress.proto", "sys/btrfs.proto", "sys/dirmon.proto",
                           "sys/tvos.proto", "sys/version.proto"}) {
    const FileDescriptor* file = Pool().FindFileByName(name);
    ASSERT_NE(file, nullptr);
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        const MethodDescriptor* method = file->service(s)->method(m);
        if (!method->options().HasExtension(pb::scontext)) continue;
        const pb::SecurityContextRequire& a = method->options().GetExtension(pb::scontext);
        EXPECT_FALSE(a.require_from_backend());
        EXPECT_FALSE(a.disable_behalf_of_uid());
        std::string words;
        if (a.require_permissions_size() > 0) {
          words = "permissions";
          for (int p : a.require_permissions()) words += " " + std::to_string(p);
        }
        if (a.require_user_class() != pb::ANY_USER) {
          words += "class " + std::to_string(a.require_user_class());
        }
        got[method->full_name().substr(strlen("cloud.zozurid.apis."))] = words;
      }
    }
  }
  EXPECT_EQ(got, want);

  // MountDisk's list holds one entry although its number is 0.
  const MethodDescriptor* mount =
      Pool().FindMethodByName("cloud.zozurid.apis.common.PeripheralDeviceService.MountDisk");
  ASSERT_EQ(mount->options().GetExtension(pb::scontext).require_permissions_size(), 1);
  EXPECT_EQ(mount->options().GetExtension(pb::scontext).require_permissions(0),
            pb::USER_DOCUMENT);

  const auto* user_id = Pool().FindMessageTypeByName("cloud.zozurid.apis.common.UserID");
  ASSERT_NE(user_id, nullptr);
  EXPECT_TRUE(user_id->options().HasExtension(pb::target_uid_field));
  EXPECT_EQ(user_id->options().GetExtension(pb::target_uid_field), 1);
}

TEST(Registry, AnnotationWithDefaultsDiffersFromNone) {
  google::protobuf::MethodOptions none;
  google::protobuf::MethodOptions defaults;
  defaults.MutableExtension(pb::scontext);  // present, every setting at default
  EXPECT_FALSE(none.HasExtension(pb::scontext));
  EXPECT_TRUE(defaults.HasExtension(pb::scontext));
  EXPECT_EQ(none.SerializeAsString(), "");
  EXPECT_EQ(defaults.SerializeAsString(), std::string("\x82\x97\x22\x00", 4));
}

TEST(Registry, StreamingServicesHaveRegistrationRecords) {
  RegistrationRecord r = RegistrationRecordOf<::cloud::zozurid::apis::common::FileTransferService>();
  EXPECT_EQ(r.service_name, "cloud.zozurid.apis.common.FileTransferService");
  EXPECT_EQ(r.handler_type, "FileTransferServiceServer");
  EXPECT_EQ(r.metadata, "common/filetrans.proto");
  EXPECT_EQ(r.methods.size(), 13u);
  EXPECT_EQ(r.methods.front(), "CreateQueue");
  std::vector<std::string> streams;
  for (const StreamDesc& s : r.streams) {
    EXPECT_TRUE(s.server_streams);
    EXPECT_FALSE(s.client_streams);
    streams.push_back(s.name);
  }
  EXPECT_EQ(streams, (std::vector<std::string>{"QueryQueue", "QueryQueueStatistic",
                                               "QueryQueueMessage", "CreateTasks", "QueryTask",
                                               "SubscribeQueueMsg"}));
  const struct {
    const char* service;
    const char* file;
    size_t streams;
  } others[] = {
      {"cloud.zozurid.apis.common.MessageService", "common/message.proto", 1},
      {"cloud.zozurid.apis.common.PeripheralDeviceService", "common/peripheral_device.proto", 2},
      {"cloud.zozurid.apis.sys.DirMonitor", "sys/dirmon.proto", 1},
      {"cloud.zozurid.apis.sys.PackageManager", "sys/package_manager.proto", 1},
  };
  for (const auto& o : others) {
    absl::StatusOr<RegistrationRecord> rec = RegistrationRecordOf(o.service);
    ASSERT_TRUE(rec.ok()) << o.service;
    EXPECT_EQ(rec->metadata, o.file);
    EXPECT_EQ(rec->streams.size(), o.streams);
  }
  EXPECT_FALSE(RegistrationRecordOf("cloud.zozurid.apis.common.Nope").ok());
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
