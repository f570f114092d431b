// Templates in stubs' answers: each place filled from the call, escapes,
// the reply limit, and placeholders refused with their place.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"

#include "boxsim/base/schema.h"
#include "boxsim/box/registry.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/table.h"
#include "boxsim/stubs/template.h"
#include "boxsim/tests/stub_helpers.h"
#include "common/box.pb.h"
#include "common/filetrans.pb.h"
#include "common/message.pb.h"
#include "common/users.pb.h"
#include "google/protobuf/util/json_util.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

namespace common = ::cloud::zozurid::apis::common;
using boxsim_test::Method;
using boxsim_test::Request;

// Each place of a templated answer filled from the request and metadata of
// the call, in the type of the field it fills.
TEST(StubTemplates, RenderFillsEachPlaceFromTheCall) {
  auto stubs = boxsim::Stubs::Parse(R"json([
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "reply": {"uid": "{{request.uid}}", "nickname": "User {{request.uid}} ({{metadata.x-zdlapi-uid}})",
               "avatar": "{{\"{{\"}}{{{request.uid}}}", "role": "{{metadata.x-role}}",
               "hasAppInstallPermission": "{{metadata.x-install}}",
               "phoneNumber": ["{{metadata.x-phone}}", "555"]}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/QueryQueue",
     "replies": [{"id": {"id": "{{request.id.uid}}"}, "status": "{{request.status.1}}",
                  "fileName": "{{request.id.id}}-{{request.status.0}}"},
                 {"fileName": "plain", "mimeType": "{{request.order}}"}],
     "error": {"code": "ABORTED", "message": "queue {{request.id.id}} closed"}},
    {"method": "cloud.zozurid.apis.sys.BtrfsUtil/SubvolFindNew",
     "reply": {"gen": "{{request.gen}}", "files": ["{{request.path}}/{{request.gen}}"]}},
    {"method": "cloud.zozurid.apis.sys.DirMonitor/FindNew",
     "reply": {"token": "{{request.token}}", "files": ["{{request.token}}"]}},
    {"method": "cloud.zozurid.apis.sys.PackageManager/QueryApplication",
     "reply": {"infoList": [{"appid": "a", "unsupportedPlatforms": "{{request.deployIds}}",
                             "owner": "{{request.deployIds.1}}", "builtin": "{{request.onlyOwner}}"}]}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/CreateTask",
     "reply": {"src": "{{request.src}}", "fileName": "{{request.name}}", "size": "{{metadata.x-size}}"}},
    {"method": "cloud.zozurid.apis.common.MessageService/QueryMessage",
     "reply": {"id": "{{request.id}}", "createTime": "{{metadata.x-time}}"}}])json");
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  const struct {
    size_t stub;
    const char* request;
    boxsim::Metadata metadata;
    const char* replies;  // the journal's form, "|" between replies; or the error
  } cases[] = {
      // Exact placeholders take the type of their field (an enum by name, a
      // bool); embedded ones are text; {{"{{"}} is "{{", and in "{{{" the
      // last two open the placeholder.
      {0, R"({"uid": "bob"})",
       {{"x-zdlapi-uid", "alice"}, {"x-role", "ROLE_ADMIN"}, {"x-install", "true"}, {"x-phone", "12"}},
       R"json({"uid":"bob","nickname":"User bob (alice)","avatar":"{{{bob}","role":"ROLE_ADMIN",)json"
       R"("phoneNumber":["12","555"],"hasAppInstallPermission":true})"},
      // Absent metadata fills in nothing: empty text, the field unset, a
      // list item at its zero value.
      {0, R"({"uid": "bob"})", {},
       R"json({"uid":"bob","nickname":"User bob ()","avatar":"{{{bob}","phoneNumber":["","555"]})json"},
      {0, R"({"uid": "bob"})", {{"x-role", "ROLE_KING"}},
       "stubs[0].reply.role: {{metadata.x-role}} gives \"ROLE_KING\": not a value of "
       "cloud.zozurid.apis.common.Role"},
      {0, R"({"uid": "bob"})", {{"x-install", "yes"}},
       "stubs[0].reply.hasAppInstallPermission: {{metadata.x-install}} gives \"yes\": not a value "
       "of bool"},
      // Nested paths, list items, an enum into a text; in a stream, each
      // reply, and the error's message.
      {1, R"({"id": {"id": "q", "uid": "u"}, "status": ["Finished", "Paused"], "order": "DESC"})", {},
       R"({"id":{"id":"u"},"fileName":"q-Finished","status":"Paused"}|)"
       R"({"fileName":"plain","mimeType":"DESC"})"},
      // Past the end of a list, an unset optional field: nothing.
      {1, R"({"id": {"id": "q"}})", {}, R"({"id":{},"fileName":"q-"}|{"fileName":"plain"})"},
      // 64-bit numbers, as a number and in a text.
      {2, R"({"path": "/d", "gen": "18446744073709551615"})", {},
       R"({"files":["/d/18446744073709551615"],"gen":"18446744073709551615"})"},
      // Bytes are base64 in a text (and themselves in bytes, below).
      {3, R"({"token": "AAEC"})", {}, R"({"files":["AAEC"],"token":"[redacted]"})"},
      // A whole list, an item inside a list of messages, a set optional
      // false.
      {4, R"({"deployIds": ["x", "y"], "onlyOwner": false})", {},
       R"({"infoList":[{"appid":"a","builtin":false,"unsupportedPlatforms":["x","y"],"owner":"y"}]})"},
      {4, "{}", {}, R"({"infoList":[{"appid":"a"}]})"},
      // A whole message of the same type; metadata text into a number.
      {5, R"({"src": {"locationType": "Local", "value": "/a"}, "name": "n"})", {{"x-size", "12"}},
       R"({"src":{"locationType":"Local","value":"/a"},"fileName":"n","size":"12"})"},
      {6, R"({"id": 7})", {{"x-time", "9007199254740993"}},
       R"({"id":"7","createTime":"9007199254740993"})"},
      {6, R"({"id": 7})", {{"x-time", "abc"}},
       "stubs[6].reply.createTime: {{metadata.x-time}} gives \"abc\": not a value of int64"},
      {6, R"({"id": 7})", {{"x-time", "-1"}}, R"({"id":"7","createTime":"-1"})"},
  };
  for (const auto& c : cases) {
    const boxsim::Stub& stub = *(*stubs)[c.stub];
    SCOPED_TRACE(std::to_string(c.stub) + " " + c.request);
    ASSERT_NE(stub.templ, nullptr);
    auto request = Request(*stub.method, c.request);
    auto answer = stub.templ->Render(stub, *request, c.metadata);
    if (!answer.ok()) {
      EXPECT_EQ(answer.status().code(), absl::StatusCode::kInternal);
      EXPECT_EQ(answer.status().message(), c.replies);
      continue;
    }
    std::string got;
    for (size_t i = 0; i < answer->replies.size(); ++i) {
      got += (i > 0 ? "|" : "") + answer->reply_json[i];
      // What is sent is what the journal shows.
      std::unique_ptr<google::protobuf::Message> sent(
          google::protobuf::MessageFactory::generated_factory()
              ->GetPrototype(stub.method->output_type())
              ->New());
      ASSERT_TRUE(sent->ParseFromString(answer->replies[i]));
      EXPECT_EQ(boxsim::JournalJson(*sent), answer->reply_json[i]);
    }
    EXPECT_EQ(got, c.replies);
  }
  const boxsim::Stub& dirmon = *(*stubs)[3];
  auto token = dirmon.templ->Render(dirmon, *Request(*dirmon.method, R"({"token": "AAEC"})"), {});
  ASSERT_TRUE(token.ok()) << token.status();
  EXPECT_NE(token->replies[0].find(std::string("\x12\x03\x00\x01\x02", 5)), std::string::npos);
  auto queue = Request(*(*stubs)[1]->method, R"({"id": {"id": "q7"}})");
  auto answer = (*stubs)[1]->templ->Render(*(*stubs)[1], *queue, {});
  ASSERT_TRUE(answer.ok() && answer->error.has_value());
  EXPECT_EQ(*answer->error, absl::AbortedError("queue q7 closed"));
  // The entry as written keeps its placeholders.
  EXPECT_NE((*stubs)[0]->json.find(R"("uid":"{{request.uid}}")"), std::string::npos);
}

// Texts with escapes alone are read once, as any stub; placeholders in the
// error's message and in the header and trailer.
TEST(StubTemplates, EscapesAloneCostNothingPerCallAndMetadataIsRendered) {
  auto stubs = boxsim::Stubs::Parse(R"([
    {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get",
     "reply": {"version": "{{\"{{\"}}v}}"}, "header": {"x-a": "{{\"{{\"}}"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "error": {"code": "NOT_FOUND", "message": "no {{request.uid}}"},
     "header": {"x-plain": "p", "x-uid": "{{request.uid}}"}, "trailer": {"x-by": "{{metadata.x-by}}"}}])");
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  const boxsim::Stub& plain = *(*stubs)[0];
  EXPECT_EQ(plain.templ, nullptr);
  EXPECT_EQ(plain.ReplyJson(), (std::vector<std::string>{R"({"version":"{{v}}"})"}));
  EXPECT_EQ(plain.header, (boxsim::Metadata{{"x-a", "{{"}}));

  const boxsim::Stub& templated = *(*stubs)[1];
  ASSERT_NE(templated.templ, nullptr);
  auto bob = Request(*templated.method, R"({"uid": "bob"})");
  auto answer = templated.templ->Render(templated, *bob, {{"x-by", "me"}});
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ(answer->error, absl::NotFoundError("no bob"));
  EXPECT_EQ(answer->header, (boxsim::Metadata{{"x-plain", "p"}, {"x-uid", "bob"}}));
  EXPECT_EQ(answer->trailer, (boxsim::Metadata{{"x-by", "me"}}));
  // gRPC carries only printable ASCII in a metadata text.
  auto bad = Request(*templated.method, R"({"uid": "b\u00e9b"})");
  answer = templated.templ->Render(templated, *bad, {});
  EXPECT_EQ(answer.status(),
            absl::InternalError("stubs[1].header.x-uid: \"{{request.uid}}\" gives \"b\u00e9b\", "
                                "which is not printable ASCII (gRPC carries no other metadata "
                                "text)"));
}

// A rendered reply or text may not pass the 4 MiB that a gRPC client
// accepts: rendering stops at the place that would pass it, and the call
// ends with INTERNAL naming it.
TEST(StubTemplates, RenderingStopsAtTheReplyLimit) {
  auto repeat = [](const std::string& s, int n, const std::string& between) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? between : "") + s;
    return out;
  };
  const std::string info = R"("method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo")";
  const std::string uids = repeat("{{request.uid}}", 100, "");
  auto stubs = boxsim::Stubs::Parse(absl::StrCat(
      "[{", info, R"(, "reply": {"nickname": ")", uids, R"("}},)",
      "{", info, R"(, "reply": {"phoneNumber": [)", repeat(R"("{{request.uid}}")", 100, ","),
      "]}},",
      "{", info, R"(, "reply": {"nickname": ")", repeat("{{request.uid}}", 60, ""), R"("}},)",
      "{", info, R"(, "error": {"code": "NOT_FOUND", "message": ")", uids, R"("}},)",
      "{", info, R"(, "header": {"x-uid": ")", uids, R"("}}])"));
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  // 100 times 60,000 bytes would be 6 MB; the 70th item passes 4 MiB.
  auto request = Request(Method("cloud.zozurid.apis.common.UserManager/QueryUserInfo"),
                         R"({"uid": ")" + std::string(60000, 'u') + R"("})");
  const struct {
    size_t stub;
    std::string where;  // the place named; empty: the answer fits
  } cases[] = {
      {0, "stubs[0].reply.nickname"},
      {1, "stubs[1].reply.phoneNumber[69]"},
      {2, ""},  // 3.6 MB
      {3, "stubs[3].error.message"},
      {4, "stubs[4].header.x-uid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stub);
    const boxsim::Stub& stub = *(*stubs)[c.stub];
    auto answer = stub.templ->Render(stub, *request, {});
    if (c.where.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.status();
      EXPECT_EQ(answer->replies[0].size(), 3600000u + 5);  // and the field's tag and length
      continue;
    }
    EXPECT_EQ(answer.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(answer.status().message(),
              c.where + ": rendered, the " + (c.stub < 3 ? "reply" : "text") +
                  " would take more than the 4194304 bytes that a gRPC client accepts by "
                  "default; rendering stopped there");
  }
}

TEST(StubTemplates, BadPlaceholdersAreRefusedWithTheirPlace) {
  const std::string info = R"("method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo")";
  const std::string queue = R"("method": "cloud.zozurid.apis.common.FileTransferService/QueryQueue")";
  const std::string forms =
      R"(write {{request.PATH}}, {{metadata.KEY}}, or {{"{{"}} for a literal "{{")";
  const struct {
    std::string entry;
    std::string error;
  } cases[] = {
      {"{" + info + R"(, "reply": {"nickname": "{{request.uidd}}"}})",
       R"(stubs[0].reply.nickname: {{request.uidd}}: no field "uidd" in cloud.zozurid.apis.common.UserID)"},
      {"{" + info + R"(, "reply": {"nickname": "hi {{reqest.uid}}"}})",
       R"(stubs[0].reply.nickname: "{{reqest.uid}}" is not a placeholder: )" + forms},
      {"{" + info + R"(, "reply": {"phoneNumber": ["{{request.uid}", "x"]}})",
       R"(stubs[0].reply.phoneNumber[0]: "{{" without "}}" in "{{request.uid}": )" + forms},
      {"{" + info + R"(, "reply": {"nickname": "{{metadata.X-Uid}}"}})",
       R"(stubs[0].reply.nickname: {{metadata.X-Uid}}: "X-Uid" is not a metadata key (lower-case )"
       R"(letters, digits, "-", "_", "."))"},
      {"{" + info + R"(, "reply": {"nickname": "{{request.uid.x}}"}})",
       R"(stubs[0].reply.nickname: {{request.uid.x}}: uid is a string, which has no field "x")"},
      // A reply with placeholders is still checked against its type.
      {"{" + info + R"(, "reply": {"uid": "{{request.uid}}", "nicknamez": "x"}})",
       R"(stubs[0].reply: no field "nicknamez" in cloud.zozurid.apis.common.UserInfo)"},
      {"{" + info + R"(, "error": {"code": "NOT_FOUND", "message": "no {{request.uidd}}"}})",
       R"(stubs[0].error.message: {{request.uidd}}: no field "uidd" in cloud.zozurid.apis.common.UserID)"},
      {"{" + info + R"(, "trailer": {"x-u": "{{request}}"}})",
       R"(stubs[0].trailer.x-u: "{{request}}" is not a placeholder: )" + forms},
      // Values that can never fit their place.
      {"{" + queue + R"(, "replies": [{"fileName": "{{request.status.first}}"}]})",
       R"(stubs[0].replies[0].fileName: {{request.status.first}}: "first" is not an index of )"
       R"(status, a repeated cloud.zozurid.apis.common.TaskStatus (0, 1, ...))"},
      {"{" + queue + R"(, "replies": [{}, {"size": "{{request.id}}"}]})",
       R"(stubs[0].replies[1].size: {{request.id}} (cloud.zozurid.apis.common.TaskQueueID) )"
       R"(cannot fill int64)"},
      {"{" + queue + R"(, "replies": [{"fileName": "{{request.status}}"}]})",
       R"(stubs[0].replies[0].fileName: {{request.status}} (repeated )"
       R"(cloud.zozurid.apis.common.TaskStatus) cannot fill string)"},
      {"{" + queue + R"(, "replies": [{"size": "{{request.order}}"}]})",
       R"(stubs[0].replies[0].size: {{request.order}} (cloud.zozurid.apis.common.Order) cannot )"
       R"(fill int64)"},
      {"{" + queue + R"(, "replies": [{"id": "{{request.id}}"}]})",
       R"(stubs[0].replies[0].id: {{request.id}} (cloud.zozurid.apis.common.TaskQueueID) cannot )"
       R"(fill cloud.zozurid.apis.common.TaskID)"},
      {"{" + queue + R"(, "replies": [{"fileName": "queue {{request.id}}"}]})",
       R"(stubs[0].replies[0].fileName: {{request.id}} (cloud.zozurid.apis.common.TaskQueueID) )"
       R"(cannot be part of a text)"},
      {"{" + queue + R"(, "replies": [{"info": "x{{request.id.id}}"}]})",
       R"(stubs[0].replies[0].info: a text cannot fill cloud.zozurid.apis.common.TransmitInfo; )"
       R"(only a text that is one placeholder can)"},
      {"{" + queue + R"(, "header": {"x-s": "{{request.status}}"}})",
       R"(stubs[0].header.x-s: {{request.status}} (repeated cloud.zozurid.apis.common.TaskStatus) )"
       R"(cannot fill a text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto stubs = boxsim::Stubs::Parse("[" + c.entry + "]");
    ASSERT_FALSE(stubs.ok());
    EXPECT_EQ(stubs.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(stubs.status().message(), c.error);
  }
}

}  // namespace

namespace {

// What a capture writes with EscapeTemplate is read back as the very text,
// with nothing left to fill in per call.
TEST(StubTemplates, EscapedTextsReadBackAsTheyCame) {
  for (const char* text : {"{{", "{{{", "a{{b}}c", "{{\"{{\"}}", "{{request.uid}}", "}}{{{{x"}) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartArray();
    w.StartObject();
    w.Key("method");
    w.String("cloud.zozurid.apis.common.UserManager/QueryUserInfo");
    w.Key("reply");
    w.StartObject();
    w.Key("nickname");
    std::string escaped = boxsim::EscapeTemplate(text);
    w.String(escaped.c_str());
    w.EndObject();
    w.EndObject();
    w.EndArray();
    auto stubs = boxsim::Stubs::Parse(buf.GetString());
    ASSERT_TRUE(stubs.ok()) << text << ": " << stubs.status();
    const boxsim::Stub& stub = *(*stubs)[0];
    EXPECT_TRUE(stub.templ == nullptr || stub.templ->empty()) << text;
    cloud::zozurid::apis::common::UserInfo reply;
    ASSERT_TRUE(reply.ParseFromString(stub.replies[0])) << text;
    EXPECT_EQ(reply.nickname(), text);
  }
}

}  // namespace
