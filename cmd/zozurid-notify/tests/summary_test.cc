/*
 * Compares the encoded summary with complete expected lines, so key order, commas, omitted members
 * and the final line feed are all checked together. The cases go from an almost empty result to a
 * full one, and then to single strings that need escaping.
 */
#include "summary.h"

#include "gtest/gtest.h"

namespace zozurid::notify {
namespace {

TEST(EncodeSummary, EmptyListsAreNullAndEmptyTextsLeftOut) {
  SendResult r;
  r.UID = "u";
  EXPECT_EQ(EncodeSummary(r),
            R"({"uid":"u","devices":null,"targets":null,"successCount":0,"failureCount":0})"
            "\n");
}

// The initializers are positional, so they depend on the member order of the structs. Device b
// shows that empty texts vanish while false flags are still written.
TEST(EncodeSummary, FullSummaryKeepsKeyOrder) {
  DeviceInfo a{"id1", "Phone", "Mine", "M1", "10.0.0.2:5000", true, true, false};
  DeviceInfo b{"id2", "", "", "", "", false, false, true};
  SendResult r{"u", "id1", {a, b}, {{a, true, ""}, {b, false, "rpc error: boom"}}, 1, 1};
  EXPECT_EQ(
      EncodeSummary(r),
      R"({"uid":"u","requestedDeviceId":"id1","devices":[)"
      R"({"uniqueDeviceId":"id1","name":"Phone","remarkName":"Mine","model":"M1","deviceApiHost":"10.0.0.2:5000","isOnline":true,"isMobile":true,"isTv":false},)"
      R"({"uniqueDeviceId":"id2","isOnline":false,"isMobile":false,"isTv":true}],)"
      R"("targets":[{"device":{"uniqueDeviceId":"id1","name":"Phone","remarkName":"Mine","model":"M1","deviceApiHost":"10.0.0.2:5000","isOnline":true,"isMobile":true,"isTv":false},"ok":true},)"
      R"({"device":{"uniqueDeviceId":"id2","isOnline":false,"isMobile":false,"isTv":true},"ok":false,"error":"rpc error: boom"}],)"
      R"("successCount":1,"failureCount":1})"
      "\n");
}

TEST(EncodeSummary, EscapesStrings) {
  const struct {
    // A std::string with an explicit length where needed, because one case begins with a NUL byte
    // that would end a C string.
    std::string in;
    const char* want;
  } cases[] = {
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xFF" "a\xC3", R"("\ufffda\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // The text travels as the uid, which is written even when empty, so each case passes through
    // the same string escaping as real output.
    SendResult r;
    r.UID = c.in;
    std::string want = std::string("{\"uid\":") + c.want +
                       ",\"devices\":null,\"targets\":null,\"successCount\":0,"
                       "\"failureCount\":0}\n";
    EXPECT_EQ(EncodeSummary(r), want);
  }
}

}  // namespace
}  // namespace zozurid::notify
