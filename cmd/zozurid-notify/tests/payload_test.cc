#include "payload.h"

#include <string>

#include "gtest/gtest.h"

namespace zozurid::notify {
namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  Payload want;  // compared when `error` is empty
  const char* error = "";  // expected start of the error message
};

std::string Nested(int depth) {
  return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
         ",\"uid\":\"u\"}";
}

TEST(DecodePayload, Cases) {
  const DecodeCase cases[] = {
      {"all members", R"({"uid":"u","deviceId":"d","title":"t","body":"b",)"
                      R"("deeplinkUrl":"l","messageRef":7,"zirozozadUserRef":-9})",
       {"u", "d", "t", "b", "l", 7, -9}},
      {"null root", "null", {}},
      {"white space around", " \t\r\n{}\n ", {}},
      {"keys fold case", R"({"UID":"a","Title":"T","DEVICEID":"x"})",
       {"a", "x", "T"}},
      {"kelvin sign folds to k",
       "{\"deeplin\xE2\x84\xAAUrl\":\"l\"}", {.DeeplinkURL = "l"}},
      {"long s folds to s", "{\"me\xC5\xBFsageRef\":3}", {.MessageRef = 3}},
      {"later key wins", R"({"uid":"a","uid":"b"})", {"b"}},
      {"null keeps earlier value", R"({"uid":"a","uid":null})", {"a"}},
      {"spaces kept", R"({"uid":" a "})", {" a "}},
      {"unknown keys ignored",
       R"({"x":{"uid":"no"},"y":[1,{"a":null}],"z":1e999,"w":123456789012345678901234567890,"uid":"a"})",
       {"a"}},
      {"escapes resolved", R"({"uid":"a\n\u00e9\"\\"})", {"a\n\xC3\xA9\"\\"}},
      {"escaped NUL kept", R"({"uid":"a\u0000b"})", {std::string("a\0b", 3)}},
      {"invalid utf-8 becomes U+FFFD", "{\"uid\":\"a\xFF\xC3\"}",
       {"a\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"int64 bounds",
       R"({"messageRef":9223372036854775807,"zirozozadUserRef":-9223372036854775808})",
       {.MessageRef = INT64_MAX, .ZirozozadUserRef = INT64_MIN}},
      {"deep nesting under an ignored key", Nested(100000), {"u"}},
      {"empty input", "", {}, "the document is empty"},
      {"only white space", "  \n", {}, "the document is empty"},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}, "invalid value"},
      {"trailing text", R"({"uid":"a"} x)", {}, "the document root must not be followed"},
      {"second value", R"({} {})", {}, "the document root must not be followed"},
      {"NUL after the value", std::string("{}\0", 3), {}, "the document root must not be followed"},
      {"array root", "[]", {}, "expected an object or null, found array"},
      {"string root", R"("uid")", {}, "expected an object or null, found string"},
      {"number root", "1", {}, "expected an object or null, found number"},
      {"true root", "true", {}, "expected an object or null, found boolean"},
      {"number for text", R"({"uid":1})", {}, "key \"uid\": expected a string, found number"},
      {"object for text", R"({"title":{}})", {}, "key \"title\": expected a string, found object"},
      {"array for text", R"({"body":[]})", {}, "key \"body\": expected a string, found array"},
      {"bool for text", R"({"deeplinkUrl":false})", {}, "key \"deeplinkUrl\": expected a string, found boolean"},
      {"fraction", R"({"messageRef":7.5})", {}, "key \"messageRef\": expected an integer, found 7.5"},
      {"exponent", R"({"messageRef":1e3})", {}, "key \"messageRef\": expected an integer, found 1e3"},
      {"huge exponent", R"({"messageRef":1e999})", {}, "key \"messageRef\": expected an integer, found 1e999"},
      {"2^63", R"({"messageRef":9223372036854775808})", {}, "key \"messageRef\": 9223372036854775808 is out of"},
      {"below int64", R"({"zirozozadUserRef":-9223372036854775809})", {}, "key \"zirozozadUserRef\": -9223372036854775809 is out of"},
      {"string for integer", R"({"messageRef":"7"})", {}, "key \"messageRef\": expected an integer, found string"},
      {"leading zero", R"({"x":01})", {}, "missing a comma"},
      {"raw control character", "{\"uid\":\"a\tb\"}", {}, "invalid escape character in string"},
      {"unterminated", R"({"uid":"a")", {}, "missing a comma or '}'"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Payload> got = DecodePayload(c.input);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message().substr(0, strlen(c.error)), c.error)
          << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->UID, c.want.UID);
    EXPECT_EQ(got->DeviceID, c.want.DeviceID);
    EXPECT_EQ(got->Title, c.want.Title);
    EXPECT_EQ(got->Body, c.want.Body);
    EXPECT_EQ(got->DeeplinkURL, c.want.DeeplinkURL);
    EXPECT_EQ(got->MessageRef, c.want.MessageRef);
    EXPECT_EQ(got->ZirozozadUserRef, c.want.ZirozozadUserRef);
  }
}

}  // namespace
}  // namespace zozurid::notify
