// Wire conventions shared by every generated message, shown once each.
#include "common/end_device.pb.h"
#include "common/filetrans.pb.h"
#include "common/security_context.pb.h"
#include "google/protobuf/util/json_util.h"
#include "gtest/gtest.h"
#include "localdevice/notification.pb.h"
#include "localdevice/permission.pb.h"

namespace zozurid::sdk {
namespace {

namespace cpb = ::cloud::zozurid::apis::common;
namespace lpb = ::cloud::zozurid::apis::localdevice;

// The setters build up on one device, so each comparison covers all that was set before it. That
// is_online leaves no bytes behind is what lets the later check expect the two bytes of is_wifi
// alone.
TEST(Conventions, ZeroValuesAndPresence) {
  cpb::EndDevice device;
  EXPECT_EQ(device.SerializeAsString(), "");  // nothing set: zero bytes
  device.set_is_online(false);                // no presence: not sent
  EXPECT_EQ(device.SerializeAsString(), "");
  device.set_is_wifi(false);                  // optional: sent although zero
  // The tag 0x68 is 13 * 8 + 0, field 13 as a varint, and 0x00 is the value false. The explicit
  // length 2 is needed because a plain C string would end at the zero byte.
  EXPECT_EQ(device.SerializeAsString(), std::string("\x68\x00", 2));
  cpb::EndDevice back;
  ASSERT_TRUE(back.ParseFromString(device.SerializeAsString()));
  EXPECT_TRUE(back.has_is_wifi());
  EXPECT_FALSE(back.is_wifi());
  EXPECT_FALSE(cpb::EndDevice().has_is_wifi());

  lpb::NotifyRequest with_empty_link;
  with_empty_link.set_deeplink_url("");
  // The tag 0x1a is 3 * 8 + 2, field 3 with a length before its content, and the length is 0. An
  // empty string that was set thus differs on the wire from one never set.
  EXPECT_EQ(with_empty_link.SerializeAsString(), std::string("\x1a\x00", 2));
  EXPECT_EQ(lpb::NotifyRequest().SerializeAsString(), "");

  // Message-typed fields are absent until set; reading one gives an empty
  // message, never a failure.
  lpb::RequestAuthTokenResponse token;
  EXPECT_FALSE(token.has_deadline());
  EXPECT_EQ(token.deadline().seconds(), 0);
  // Zero bytes are a valid encoding of a message with nothing set, so parsing them succeeds.
  EXPECT_TRUE(token.ParseFromString(""));
}

TEST(Conventions, OpenEnumsKeepUndeclaredNumbers) {
  cpb::HasPermissionRequest request;
  EXPECT_EQ(request.perm(), cpb::USER_DOCUMENT);  // unset reads as 0
  request.set_perm(static_cast<cpb::Permission>(500));
  cpb::HasPermissionRequest back;
  ASSERT_TRUE(back.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.perm()), 500);
  EXPECT_EQ(back.SerializeAsString(), request.SerializeAsString());
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(back, &json).ok());
  // The JSON printer has no name to write for 500 and falls back to the bare number, where a
  // declared value would appear as a quoted name.
  EXPECT_EQ(json, R"({"perm":500})");
  EXPECT_EQ(cpb::Permission_Name(cpb::ENDDEVICE_PHOTOLIBRARY), "ENDDEVICE_PHOTOLIBRARY");
}

TEST(Conventions, UndeclaredFieldsSurviveReencoding) {
  // An EndDevice read by a peer that knows only the removal request: the
  // fields it does not declare travel on unchanged.
  cpb::EndDevice device;
  device.set_avoid_use_this_peer_id("peer");
  device.set_unique_deivce_id("id");
  device.set_is_wifi(true);
  device.mutable_login_time()->set_seconds(7);
  cpb::RemoveEndDeviceRequest narrow;
  // Parsing succeeds because field 1 is a string in both messages. The other three fields go into
  // the unknown fields of narrow, which SerializeAsString writes out again after the known ones.
  ASSERT_TRUE(narrow.ParseFromString(device.SerializeAsString()));
  EXPECT_EQ(narrow.uid(), "peer");  // field 1 of both
  cpb::EndDevice again;
  ASSERT_TRUE(again.ParseFromString(narrow.SerializeAsString()));
  EXPECT_EQ(again.unique_deivce_id(), "id");
  EXPECT_TRUE(again.is_wifi());
  EXPECT_EQ(again.login_time().seconds(), 7);
}

TEST(Conventions, MapEntries) {
  lpb::ListPermissionsReply reply;
  (*reply.mutable_result())[lpb::PHOTO_LIBRARY] = true;
  (*reply.mutable_result())[4242] = false;  // no Permission number: kept
  lpb::ListPermissionsReply back;
  ASSERT_TRUE(back.ParseFromString(reply.SerializeAsString()));
  EXPECT_EQ(back.result().size(), 2u);
  // The entry was stored under PHOTO_LIBRARY and is looked up by number, so this also pins that
  // constant to 6.
  EXPECT_TRUE(back.result().at(6));
  EXPECT_FALSE(back.result().at(4242));
  // On the wire a map is a repeated nested message, one per entry, with the key as field 1 and the
  // value as field 2. The descriptor shows that message as ResultEntry.
  const auto* entry = lpb::ListPermissionsReply::descriptor()->FindNestedTypeByName("ResultEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_EQ(entry->FindFieldByName("key")->number(), 1);
  EXPECT_EQ(entry->FindFieldByName("value")->number(), 2);
}

TEST(Conventions, JsonNames) {
  // The JSON name drops each underscore and capitalises the letter after it, so device_api_url
  // gives deviceApiUrl. Other letters stay as declared, which is why Requests keeps its capital
  // and the deivce spelling carries over.
  const struct {
    const google::protobuf::Descriptor* message;
    const char* field;
    const char* json;
  } cases[] = {
      {cpb::EndDevice::descriptor(), "device_api_url", "deviceApiUrl"},
      {cpb::EndDevice::descriptor(), "unique_deivce_id", "uniqueDeivceId"},
      {cpb::SetDeviceRemarkNameRequest::descriptor(), "unique_device_id", "uniqueDeviceId"},
      {cpb::TaskCreateRequests::descriptor(), "Requests", "Requests"},
      {lpb::RequestAuthTokenRequest::descriptor(), "box_cert", "boxCert"},
  };
  for (const auto& c : cases) {
    const auto* field = c.message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.field;
    EXPECT_EQ(field->json_name(), c.json);
  }
  // A peer that writes the other spelling does not fill the field.
  cpb::SetDeviceRemarkNameRequest request;
  google::protobuf::util::JsonParseOptions lenient;
  // Without this the parser would reject the whole input over the key it does not know, and
  // remarkName could not be seen to arrive.
  lenient.ignore_unknown_fields = true;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  R"({"uniqueDeivceId":"x","remarkName":"r"})", &request, lenient)
                  .ok());
  EXPECT_EQ(request.unique_device_id(), "");
  EXPECT_EQ(request.remark_name(), "r");
}

}  // namespace
}  // namespace zozurid::sdk
