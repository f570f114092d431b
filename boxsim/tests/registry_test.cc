// The registry parser: what a good file gives, and that every kind of
// mistake is reported with where it is and what is wrong.

#include <string>

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "boxsim/box/registry.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

using boxsim::RegistryFault;

// Loads the file that the SAMPLE_REGISTRY macro names and checks it by position, so the order and
// number of its users, devices and stubs are fixed here too: a change to the sample needs a change
// to this test. Between them, the devices show an offline fault, a refused token, a refused notify
// and hangs at connect and notify; a hang at token is left to the next test, which parses its text
// directly.
TEST(Registry, SampleFileWithDefaultsAndEveryFault) {
  absl::StatusOr<boxsim::Registry> r = boxsim::LoadRegistry(SAMPLE_REGISTRY);
  ASSERT_TRUE(r.ok()) << r.status();
  // Sizes are asserted, not just expected, before anything is indexed: the test must stop here
  // rather than read past the end of a vector.
  ASSERT_EQ(r->users.size(), 3u);
  const boxsim::RegistryUser& alice = r->users[0];
  EXPECT_EQ(alice.uid, "alice");
  ASSERT_EQ(alice.devices.size(), 4u);
  const boxsim::RegistryDevice& phone = alice.devices[0];
  EXPECT_EQ(phone.id, "alice-phone");
  EXPECT_EQ(phone.name, "Pixel 8");
  EXPECT_EQ(phone.remark_name, "Alice's phone");
  EXPECT_EQ(phone.model, "Pixel 8");
  EXPECT_TRUE(phone.online && phone.mobile && phone.device_api);
  EXPECT_FALSE(phone.tv || phone.fault.any());
  EXPECT_FALSE(alice.devices[3].online);
  // The refusal is there only if the file gives one, so its presence is asserted before it is
  // dereferenced. It holds the complete status, code and message.
  ASSERT_TRUE(alice.devices[2].fault.refuse_notify);
  EXPECT_EQ(*alice.devices[2].fault.refuse_notify,
            absl::FailedPreconditionError("do not disturb"));

  // One variant per device: 0 refuses the token, 1 is offline, 2 hangs at connect, 3 hangs at
  // notify and 4 has no device API. The last carries no fault, and the parser would reject one
  // there, as a case in ErrorsSayWhereAndWhat shows.
  const auto& bob = r->users[1].devices;
  ASSERT_EQ(bob.size(), 5u);
  // Left out: online and deviceApi true, the rest false or empty.
  EXPECT_TRUE(bob[0].online && bob[0].device_api);
  EXPECT_FALSE(bob[0].tv || !bob[0].remark_name.empty() || !bob[0].model.empty());
  EXPECT_EQ(*bob[0].fault.refuse_token, absl::PermissionDeniedError("application not paired"));
  EXPECT_TRUE(bob[1].fault.offline);
  EXPECT_EQ(bob[2].fault.hang, RegistryFault::Hang::kConnect);
  EXPECT_EQ(bob[3].fault.hang, RegistryFault::Hang::kNotify);
  EXPECT_FALSE(bob[4].device_api);
  // A user with no devices is valid and gives an empty list, not an error.
  EXPECT_TRUE(r->users[2].devices.empty());
  EXPECT_TRUE(alice.admin);
  EXPECT_FALSE(r->users[1].admin);
  // The profile that UserManager describes, and its defaults.
  EXPECT_EQ(alice.nickname, "Alice");
  EXPECT_EQ(alice.phone_numbers, std::vector<std::string>{"+1 555 0100"});
  EXPECT_TRUE(alice.has_app_install_permission);
  EXPECT_EQ(r->users[1].nickname, "");
  EXPECT_TRUE(r->users[1].phone_numbers.empty());
  EXPECT_FALSE(r->users[1].has_app_install_permission);
  // These permissions belong to the registry as a whole, not to a user.
  EXPECT_EQ(r->app_permissions, std::vector<std::string>{"INSTALL_PACKAGE"});
  // The stubs are held through a pointer, so it is checked before the size is read.
  ASSERT_NE(r->stubs, nullptr);
  EXPECT_EQ(r->stubs->size(), 6u);
}

TEST(Registry, StatusCodesByNameOrNumberAndDefaultMessage) {
  // Gives the code once as a number and once as a name: 14 must come out as kUnavailable, and
  // "UNAUTHENTICATED" as kUnauthenticated.
  auto r = boxsim::ParseRegistry(R"({"users":[{"uid":"u","devices":[
      {"id":"a","fault":{"refuseToken":{"code":14}}},
      {"id":"b","fault":{"refuseNotify":{"code":"UNAUTHENTICATED","message":""}}},
      {"id":"c","fault":{"hang":"token"}}]}]})",
                                 "r.json");
  ASSERT_TRUE(r.ok()) << r.status();
  const auto& d = r->users[0].devices;
  EXPECT_EQ(d[0].fault.refuse_token->code(), absl::StatusCode::kUnavailable);
  // The first device's fault has no "message", so the parser has to supply one. Just its presence
  // is checked, which leaves the wording free to change.
  EXPECT_FALSE(d[0].fault.refuse_token->message().empty());
  EXPECT_EQ(d[1].fault.refuse_notify->code(), absl::StatusCode::kUnauthenticated);
  EXPECT_EQ(d[2].fault.hang, RegistryFault::Hang::kToken);
}

TEST(Registry, ErrorsSayWhereAndWhat) {
  // A registry 1 + `n` deep: arrays under a key whose value is ignored.
  auto nested = [](int n) {
    // The text before the first bracket is 22 characters long, so bracket k stands at column 22 +
    // k. The outer object is level 1, which puts the 128th bracket at level 129 and column 150,
    // where the parser stops. That is why 128 and 150000 brackets give the same error.
    return absl::StrCat("{\"users\":[],\"comment\":", std::string(n, '['), std::string(n, ']'),
                        "}");
  };
  // `n` objects, each the value of the one before, never closed.
  auto objects = [](int n) {
    // Each piece is 5 characters long. In the case below, they follow 17 characters that already
    // open 3 levels, so level 129 is the 126th piece, and it starts at column 17 + 125 * 5 + 1 =
    // 643.
    std::string out;
    for (int i = 0; i < n; ++i) out += "{\"a\":";
    return out;
  };
  const struct {
    std::string json;
    std::string error;  // the whole message after "r.json: "
  } cases[] = {
      {"", "line 1, column 1: The document is empty."},
      {"{\"users\": [\n  {\"uid\": \"a\" \"devices\": []}]}",
       "line 2, column 15: Missing a comma or '}' after an object member."},
      {"[]", "the registry must be an object with \"users\", not an array"},
      {"{}", "\"users\" must be an array of users"},
      {R"({"users":[], "devices":[]})",
       "unknown key \"devices\" (known keys: \"users\", \"app\", \"stubs\", \"quotas\")"},
      {R"({"users":[{"uid":"a","role":"root"}]})",
       "users[0] (\"a\"): \"role\" must be \"user\" or \"admin\""},
      {R"({"users":[7]})", "users[0]: must be an object, not a number"},
      {R"({"users":[{"uid":"a","nick":"A"}]})",
       "users[0] (\"a\"): unknown key \"nick\" (known keys: \"uid\", \"role\", \"nickname\", "
       "\"avatar\", \"phoneNumbers\", \"hasAppInstallPermission\", \"devices\")"},
      {R"({"users":[{"uid":"a","nickname":5}]})",
       "users[0] (\"a\"): \"nickname\" must be a text, not a number"},
      {R"({"users":[{"uid":"a","phoneNumbers":"+1 555"}]})",
       "users[0] (\"a\"): \"phoneNumbers\" must be a list of texts, not a text"},
      {R"({"users":[{"uid":"a","phoneNumbers":["+1 555", 5550100]}]})",
       "users[0] (\"a\"): \"phoneNumbers\" must be a list of texts, not a list with a number"},
      {R"({"users":[{"uid":"a","hasAppInstallPermission":"yes"}]})",
       "users[0] (\"a\"): \"hasAppInstallPermission\" must be true or false, not a text"},
      {R"({"users":[{"devices":[]}]})", "users[0]: \"uid\" is missing or empty"},
      {R"({"users":[{"uid":5}]})", "users[0]: \"uid\" must be a text, not a number"},
      {R"({"users":[{"uid":"a"},{"uid":"a"}]})", "users[1]: uid \"a\" appears twice"},
      {R"({"users":[{"uid":"a","devices":{}}]})",
       "users[0] (\"a\"): \"devices\" must be an array, not an object"},
      {R"({"users":[{"uid":"a","devices":[{"name":"x"}]}]})",
       "users[0].devices[0]: \"id\" is missing or empty"},
      {R"({"users":[{"uid":"a","devices":[{"id":"p","onlien":true}]}]})",
       "users[0].devices[0] (\"p\"): unknown key \"onlien\" (known keys: \"id\", \"name\", "
       "\"remarkName\", \"model\", \"online\", \"mobile\", \"tv\", \"deviceApi\", \"fault\")"},
      {R"({"users":[{"uid":"a","devices":[{"id":"p"},{"id":"q","online":"yes"}]}]})",
       "users[0].devices[1] (\"q\"): \"online\" must be true or false, not a text"},
      {R"({"users":[{"uid":"a","devices":[{"id":"p"},{"id":"p"}]}]})",
       "users[0].devices[1]: device id \"p\" appears twice for uid \"a\""},
      {R"({"users":[{"uid":"a","devices":[{"id":"p","fault":{}}]}]})",
       "users[0].devices[0] (\"p\").fault: must name exactly one of \"offline\", "
       "\"refuseToken\", \"refuseNotify\" and \"hang\""},
      {R"({"users":[{"uid":"a","devices":[{"id":"p","fault":{"offline":true,"hang":"token"}}]}]})",
       "users[0].devices[0] (\"p\").fault: must name exactly one of \"offline\", "
       "\"refuseToken\", \"refuseNotify\" and \"hang\""},
      {R"({"users":[{"uid":"a","devices":[{"id":"p","fault":{"hang":"forever"}}]}]})",
       "users[0].devices[0] (\"p\").fault: \"hang\" must be \"connect\", \"token\" or "
       "\"notify\""},
      {R"({"users":[{"uid":"a","devices":[{"id":"p","fault":{"refuseToken":{"message":"m"}}}]}]})",
       "users[0].devices[0] (\"p\").fault.refuseToken: \"code\" is missing"},
      {R"({"users":[{"uid":"a","devices":[{"id":"p","fault":{"refuseNotify":{"code":"OK"}}}]}]})",
       "users[0].devices[0] (\"p\").fault.refuseNotify: \"code\" must name a gRPC status "
       "other than OK (CANCELLED, UNKNOWN, INVALID_ARGUMENT, DEADLINE_EXCEEDED, NOT_FOUND, "
       "ALREADY_EXISTS, PERMISSION_DENIED, RESOURCE_EXHAUSTED, FAILED_PRECONDITION, ABORTED, "
       "OUT_OF_RANGE, UNIMPLEMENTED, INTERNAL, UNAVAILABLE, DATA_LOSS, UNAUTHENTICATED) or "
       "be its number 1 to 16"},
      {R"({"users":[{"uid":"a","devices":[{"id":"p","deviceApi":false,"fault":{"offline":true}}]}]})",
       "users[0].devices[0] (\"p\"): a \"fault\" needs a device API, but \"deviceApi\" is "
       "false"},
      {"{\"users\":[{\"uid\":\"\xff\"}]}", "line 1, column 19: Invalid encoding in string."},
      // Nothing deeper than json::kMaxDepth is read, however long the text.
      {nested(128), "line 1, column 150: arrays and objects nested more than 128 deep"},
      {nested(150000), "line 1, column 150: arrays and objects nested more than 128 deep"},
      {R"({"users":[{"uid":)" + objects(200), "line 1, column 643: "
       "arrays and objects nested more than 128 deep"},
      // A uid is sent as gRPC metadata (x-zdlapi-uid): printable ASCII only.
      {"{\"users\":[{\"uid\":\"jos\u00e9\"}]}",
       "users[0] (\"jos\xc3\xa9\"): \"uid\" must be printable ASCII, as gRPC metadata "
       "(x-zdlapi-uid) carries it"},
      {R"({"users":[{"uid":"a"},{"uid":"a\nb"}]})",
       "users[1] (\"a\\nb\"): \"uid\" must be printable ASCII, as gRPC metadata "
       "(x-zdlapi-uid) carries it"},
      {R"({"users":[{"uid":"a\u0000"}]})",
       "users[0] (\"a\\x00\"): \"uid\" must be printable ASCII, as gRPC metadata "
       "(x-zdlapi-uid) carries it"},
      {"{\"users\":[{\"uid\":\"a\x7f\"}]}",
       "users[0] (\"a\\x7f\"): \"uid\" must be printable ASCII, as gRPC metadata "
       "(x-zdlapi-uid) carries it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    absl::StatusOr<boxsim::Registry> r = boxsim::ParseRegistry(c.json, "r.json");
    // A text that is accepted by mistake ends the test here, as there would be no error to
    // compare. A wrong code or message is only noted, and the remaining cases still run.
    ASSERT_FALSE(r.ok());
    // Syntax, depth and content errors all share this one code, so callers can tell them apart by
    // the message alone.
    EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(std::string(r.status().message()), std::string("r.json: ") + c.error);
  }
  // As deep as may be, and every printable ASCII character in a uid.
  EXPECT_TRUE(boxsim::ParseRegistry(nested(127), "r.json").ok());
  std::string printable;
  // Covers 0x20 to 0x7e, 95 characters. The end is exclusive because 0x7f, the DEL character, is
  // refused, as a case above shows.
  for (char ch = 0x20; ch < 0x7f; ++ch) printable += ch;
  rapidjson::StringBuffer uid;
  // The range includes the double quote and the backslash, which cannot stand bare in a JSON
  // string. The writer escapes them and adds the outer quotes, so its output is pasted in below
  // without quotes of its own.
  rapidjson::Writer<rapidjson::StringBuffer> w(uid);
  w.String(printable.c_str());
  absl::StatusOr<boxsim::Registry> r =
      boxsim::ParseRegistry(absl::StrCat("{\"users\":[{\"uid\":", uid.GetString(), "}]}"), "r.json");
  ASSERT_TRUE(r.ok()) << r.status();
  // The comparison is with the raw characters, so it also shows that the parser undid the escapes.
  // The user has nothing but a uid, which is enough for a valid entry.
  EXPECT_EQ(r->users[0].uid, printable);
}

TEST(Registry, UnreadableFileIsNamed) {
  // The directory does not exist, so the file cannot be opened, and the system's own text for that
  // ends the message. The path takes the place that the "r.json" label has in the parser's errors,
  // so a user can see which file was meant.
  absl::StatusOr<boxsim::Registry> r = boxsim::LoadRegistry("/nonexistent/reg.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::string(r.status().message()),
            "cannot read registry /nonexistent/reg.json: No such file or directory");
}

}  // namespace
