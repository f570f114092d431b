/*
 * Tests that pin down the text rules at their edges: malformed bytes, white space outside ASCII,
 * format characters and case folds that cross into ASCII. Inputs are spelled as byte escapes, so
 * an expectation can be checked against the UTF-8 encoding. The IsBlank test also uses Quote, but
 * only to label failures.
 */
#include "text.h"

#include "gtest/gtest.h"

namespace zozurid::notify {
namespace {

TEST(Text, IsBlank) {
  const struct {
    std::string text;
    bool blank;
  } cases[] = {
      {"", true},
      {" \t\n\v\f\r", true},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", true},
      {" a ", false},
      {"\xE2\x80\x8B", false},  // zero width space is not White_Space
      {"\xFF", false},
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBlank(c.text), c.blank) << Quote(c.text);
  }
}

TEST(Text, Quote) {
  const struct {
    // A std::string rather than a char pointer, so that a row can hold a NUL byte by giving its
    // length.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"\xC2\xA0\xE2\x80\x8B\xE2\x80\xA8", R"("\u00a0\u200b\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // a format character
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xC3", R"("a\xffb\xc3")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Text, EqualFold) {
  EXPECT_TRUE(EqualFold("UID", "uid"));
  EXPECT_TRUE(EqualFold("DeViCeId", "deviceId"));
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("\xC5\xBF", "s"));      // long s
  EXPECT_FALSE(EqualFold("uid ", "uid"));
  EXPECT_FALSE(EqualFold("ui", "uid"));
  // The literal is split because a hex escape would take the following d as another digit.
  EXPECT_FALSE(EqualFold("\xC4\xB0" "d", "id"));  // dotted capital I folds to nothing simple
  EXPECT_FALSE(EqualFold("u\xFF" "d", "uid"));
}

TEST(Text, ToValidUtf8) {
  EXPECT_EQ(ToValidUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // Overlong forms, surrogates and truncated sequences: one U+FFFD a byte.
  EXPECT_EQ(ToValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // ED allows a second byte up to 9F, so A0 fails; A0 and 80 then fail alone as continuation
  // bytes.
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("a\xE6\x97"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // Four bytes replaced, at three bytes for each U+FFFD.
  EXPECT_EQ(ToValidUtf8("\xF4\x90\x80\x80").size(), 12u);  // beyond U+10FFFF
}

}  // namespace
}  // namespace zozurid::notify
