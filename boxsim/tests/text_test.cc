// Text from outside, made safe for a terminal line and for JSON.

#include <string>

#include <gtest/gtest.h>

#include "boxsim/base/text.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

TEST(Text, PrintableAndQuote) {
  const struct {
    std::string in, printable, quoted;
  } cases[] = {
      {"plain/Path.1", "plain/Path.1", "\"plain/Path.1\""},
      {"a\"b\\c", "a\"b\\\\c", "\"a\\\"b\\\\c\""},
      {"\x1b[31mRED\x1b[0m", "\\x1b[31mRED\\x1b[0m", "\"\\x1b[31mRED\\x1b[0m\""},
      {"l\nr\rt\t\x7f", "l\\nr\\rt\\t\\x7f", "\"l\\nr\\rt\\t\\x7f\""},
      // UTF-8 stays, its C1 controls do not (U+009B is a terminal's CSI).
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\""},
      {"\xc2\x9b" "31m\xc2\x85\xc2\xa0", "\\u009b31m\\u0085\xc2\xa0", "\"\\u009b31m\\u0085\xc2\xa0\""},
      // Bytes that are not UTF-8: lone, cut short, overlong, surrogates.
      {"\x9b\xff\xc3", "\\x9b\\xff\\xc3", "\"\\x9b\\xff\\xc3\""},
      {"\xe2\x82x", "\\xe2\\x82x", "\"\\xe2\\x82x\""},
      {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\""},
      {std::string("nul\0x", 5), "nul\\x00x", "\"nul\\x00x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(boxsim::Printable(c.in), c.printable);
    EXPECT_EQ(boxsim::Quote(c.in), c.quoted);
  }
}

// Texts for JSON: valid UTF-8 stays as it is (the JSON writer escapes what
// JSON must), bytes that are not UTF-8 become \xNN, and the JSON written is
// valid UTF-8.
TEST(Text, JsonSafeEscapesOnlyWhatIsNotUtf8) {
  const struct {
    std::string in, safe;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82 \x1b\"\\", "caf\xc3\xa9 \xf0\x9f\x99\x82 \x1b\"\\"},
      {std::string("nul\0", 4), std::string("nul\0", 4)},
      {"caf\xe9", "caf\\xe9"},
      {"\xe2\x82x\xff", "\\xe2\\x82x\\xff"},
      {"\xc0\xaf\xed\xa0\x80ok", "\\xc0\\xaf\\xed\\xa0\\x80ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buffer;
    absl::string_view safe = boxsim::JsonSafe(c.in, &buffer);
    EXPECT_EQ(safe, c.safe);
    EXPECT_EQ(safe.data() == c.in.data(), c.in == c.safe);  // no copy when valid
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    boxsim::WriteJsonString(w, c.in);
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(out.GetString(), out.GetSize());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(std::string(doc.GetString(), doc.GetStringLength()), c.safe);
  }
}

}  // namespace
