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
      {"byte-order mark", "\xEF\xBB\xBF{}", {}, "invalid value at offset 0"},
      {"trailing text", R"({"uid":"a"} x)", {}, "unexpected text after the value at offset 12"},
      {"second value", R"({} {})", {}, "unexpected text after the value at offset 3"},
      {"NUL after the value", std::string("{}\0", 3), {}, "unexpected text after the value at offset 2"},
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
      {"leading zero", R"({"x":01})", {}, "expected ',' or '}' after the member at offset 6"},
      {"raw control character", "{\"uid\":\"a\tb\"}", {}, "unescaped control character in string at offset 9"},
      {"unterminated", R"({"uid":"a")", {}, "unexpected end of input at offset 10"},
      {"unterminated after a number", R"({"messageRef":5)", {}, "unexpected end of input at offset 15"},
      {"null keeps earlier integer", R"({"messageRef":5,"MESSAGEREF":null})", {.MessageRef = 5}},
      {"missing colon", R"({"uid" "a"})", {}, "expected ':' after the key at offset 7"},
      {"bare key", R"({uid:"a"})", {}, "expected a key in double quotes at offset 1"},
      {"trailing comma in object", R"({"a":1,})", {}, "expected a key in double quotes at offset 7"},
      {"trailing comma in array", R"({"a":[1,]})", {}, "invalid value at offset 8"},
      {"missing comma in array", R"({"a":[1 2]})", {}, "expected ',' or ']' after the element at offset 8"},
      {"bad literal", R"({"a":tru})", {}, "invalid literal at offset 8"},
      {"lone minus", R"({"a":-})", {}, "expected a digit in number at offset 6"},
      {"point without digits", R"({"a":1.e5})", {}, "expected a digit in number at offset 7"},
      {"exponent without digits", R"({"a":1e+})", {}, "expected a digit in number at offset 8"},
      {"bad escape", R"({"a":"\x"})", {}, "invalid escape in string at offset 7"},
      {"bad unicode escape", R"({"a":"\u12g4"})", {}, "expected four hex digits after \\u at offset 10"},
      {"type fault names its offset", R"({"a":1, "uid":[]})", {}, "key \"uid\": expected a string, found array at offset 14"},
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

// An escaped surrogate without its partner, as producers that cut a string
// inside a character write it, is one U+FFFD; an escape after it is read on
// its own.
TEST(DecodePayload, UnpairedSurrogateEscapes) {
  const struct {
    const char* json_text;  // between the quotes of "uid"
    const char* want;
  } cases[] = {
      {R"(Party \ud83d)", "Party \xEF\xBF\xBD"},
      {R"(carol\udc00)", "carol\xEF\xBF\xBD"},
      {R"(x\ud800\u0041y)", "x\xEF\xBF\xBD" "Ay"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\ud83d\n)", "\xEF\xBF\xBD\n"},
      {R"(\ud83d\\)", "\xEF\xBF\xBD\\"},
      {R"(\ud83dz)", "\xEF\xBF\xBDz"},
      {"\\ud83d\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    absl::StatusOr<Payload> got =
        DecodePayload(std::string(R"({"uid":")") + c.json_text + "\"}");
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->UID, c.want);
  }
  // Under an ignored key, and in a key, it is no fault either.
  absl::StatusOr<Payload> got =
      DecodePayload(R"({"x":"\ud83d","ui\udc00d":"no","uid":"u"})");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->UID, "u");
}

// The input read in pieces, cut anywhere, decodes exactly as in one piece:
// escapes, surrogate pairs, literals, numbers and keys across the cuts.
TEST(PayloadDecoder, SameResultWhereverTheInputIsCut) {
  const std::string inputs[] = {
      R"( {"UID":"a\u00e9\ud83d\ude00\ud800b","x":[true,false,null,-1.5e+3,{"k":"\""}],)"
      R"("messageRef":-42,"title":null,"Body":"\/\b\f\n\r\t"} )",
      "{\"uid\":\"a\xFF\xC3\xA9\"}",
      R"({"messageRef":123456789012345678901})",
      R"({"x":[1,2 3]})",
      "null",
      // Strings of several blocks of 8 and 16 bytes, with escapes, bytes
      // beyond ASCII and a fault on either side of the cuts.
      "{\"x\":\"" + std::string(40, 'a') + "\\\"" + std::string(29, 'b') +
          "\",\"uid\":\"" + std::string(23, 'c') + "\xC3\xA9\xFF" +
          std::string(17, 'd') + "\\u00e9\\ud83d\\ude00" + std::string(9, 'e') +
          "\",\"body\":\"" + std::string(33, 'f') + "\\\\\"}",
      "{\"uid\":\"" + std::string(37, 'a') + "\x01" + std::string(20, 'b') + "\"}",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const absl::StatusOr<Payload> whole = DecodePayload(input);
    for (size_t cut = 0; cut <= input.size(); ++cut) {
      PayloadDecoder decoder;
      decoder.Feed(absl::string_view(input).substr(0, cut));
      decoder.Feed(absl::string_view(input).substr(cut));
      absl::StatusOr<Payload> got = decoder.Finish();
      ASSERT_EQ(got.status(), whole.status()) << "cut at " << cut;
      if (!got.ok()) continue;
      EXPECT_EQ(got->UID, whole->UID) << "cut at " << cut;
      EXPECT_EQ(got->Body, whole->Body) << "cut at " << cut;
      EXPECT_EQ(got->MessageRef, whole->MessageRef) << "cut at " << cut;
    }
    PayloadDecoder bytes;
    for (char c : input) bytes.Feed(absl::string_view(&c, 1));
    absl::StatusOr<Payload> got = bytes.Finish();
    ASSERT_EQ(got.status(), whole.status());
    if (got.ok()) EXPECT_EQ(got->UID, whole->UID);
  }
  // The first of these decodes as it should.
  absl::StatusOr<Payload> first = DecodePayload(inputs[0]);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->UID, "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD" "b");
  EXPECT_EQ(first->Body, "/\b\f\n\r\t");
  EXPECT_EQ(first->MessageRef, -42);
}

// String bytes are read several at a time up to the next one that matters.
// Each byte that ends a run of plain bytes (quote, backslash, control
// characters), bytes one bit or one step away from them, and bytes beyond
// ASCII, at every place of three blocks of 16 bytes, in a member's text,
// in the text of an ignored key and in a key.
TEST(PayloadDecoder, EachStringByteAtEachPlaceOfABlock) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const struct {
    std::string json;  // written into the string
    std::string want;  // what the text holds in its place
    bool control;      // an unescaped control character: a fault at its place
  } cases[] = {
      {"", "", false},  // the closing quote at every place
      {R"(\")", "\"", false},
      {R"(\\)", "\\", false},
      {R"(\/)", "/", false},
      {R"(\n)", "\n", false},
      {R"(\u00e9)", "\xC3\xA9", false},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", false},
      {R"(\ud83d)", kFffd, false},
      {std::string(1, '\0'), "", true},
      {"\x01", "", true},
      {"\x02", "", true},  // a quote but for one bit
      {"\n", "", true},
      {"\x1F", "", true},
      {" ", " ", false},
      {"!", "!", false},
      {"#", "#", false},
      {"[", "[", false},
      {"]", "]", false},
      {"|", "|", false},  // a backslash but for one bit
      {"\x7F", "\x7F", false},
      {"\x80", kFffd, false},
      {"\x9F", kFffd, false},
      {"\xA0", kFffd, false},
      {"\xA2", kFffd, false},  // a quote with the high bit set
      {"\xDC", kFffd, false},  // a backslash with the high bit set
      {"\xFF", kFffd, false},
      {"\xC3\xA9", "\xC3\xA9", false},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", false},
  };
  const std::string tail(21, 'z');
  for (const auto& c : cases) {
    for (size_t at = 0; at < 48; ++at) {
      SCOPED_TRACE(testing::Message() << "byte " << testing::PrintToString(c.json)
                                      << " at " << at);
      const std::string text = std::string(at, 'a') + c.json + tail;
      const std::string fault =
          "unescaped control character in string at offset ";
      absl::StatusOr<Payload> got = DecodePayload("{\"uid\":\"" + text + "\"}");
      if (c.control) {
        EXPECT_EQ(got.status().message(), fault + std::to_string(8 + at));
      } else {
        ASSERT_TRUE(got.ok()) << got.status();
        EXPECT_EQ(got->UID, std::string(at, 'a') + c.want + tail);
      }
      got = DecodePayload("{\"x\":\"" + text + "\",\"uid\":\"u\"}");
      if (c.control) {
        EXPECT_EQ(got.status().message(), fault + std::to_string(6 + at));
      } else {
        ASSERT_TRUE(got.ok()) << got.status();
        EXPECT_EQ(got->UID, "u");
      }
      got = DecodePayload("{\"" + text + "\":\"no\",\"uid\":\"u\"}");
      if (c.control) {
        EXPECT_EQ(got.status().message(), fault + std::to_string(2 + at));
      } else {
        ASSERT_TRUE(got.ok()) << got.status();
        EXPECT_EQ(got->UID, "u");
      }
    }
  }
}

// A long run of plain bytes and then the byte that ends it, read in the
// command's pieces of 64 KiB, in pieces of an odd size and whole.
TEST(PayloadDecoder, LongRunThenTheByteThatEndsIt) {
  const std::string run((1 << 20) + 3, 'a');
  const struct {
    std::string input;
    std::string uid;        // when it decodes
    std::string error = "";
  } cases[] = {
      {"{\"uid\":\"" + run + "\\n\"}", run + "\n"},
      {"{\"uid\":\"" + run + "\"}", run},
      {"{\"uid\":\"" + run + "\xC3\xA9\xC3\"}", run + "\xC3\xA9\xEF\xBF\xBD"},
      {"{\"uid\":\"" + run + "\x1F\"}", "",
       "unescaped control character in string at offset " + std::to_string(8 + run.size())},
      {"{\"x\":\"" + run + "\\\"" + run + "\",\"uid\":\"u\"}", "u"},
      {"{\"x\":\"" + run + "\xFF\x01\",\"uid\":\"u\"}", "",
       "unescaped control character in string at offset " + std::to_string(7 + run.size())},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{65536}, size_t{4093}, c.input.size()}) {
      SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << ", pieces of " << piece);
      PayloadDecoder decoder;
      for (size_t at = 0; at < c.input.size(); at += piece) {
        decoder.Feed(absl::string_view(c.input).substr(at, piece));
      }
      absl::StatusOr<Payload> got = decoder.Finish();
      if (!c.error.empty()) {
        EXPECT_EQ(got.status().message(), c.error);
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_TRUE(got->UID == c.uid) << "got " << got->UID.size() << " bytes, want "
                                     << c.uid.size();
    }
  }
}

// Once the input is known to be invalid, the rest is read and ignored: the
// first fault is the one reported, whatever follows.
TEST(PayloadDecoder, FirstFaultStands) {
  PayloadDecoder decoder;
  decoder.Feed(R"({"uid":1)");
  decoder.Feed(R"(}{"uid":"u"})");
  absl::StatusOr<Payload> got = decoder.Finish();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(),
            "key \"uid\": expected a string, found number at offset 7");
}

}  // namespace
}  // namespace zozurid::notify
