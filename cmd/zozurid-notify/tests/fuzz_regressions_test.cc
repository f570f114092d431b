// Inputs that fuzzing (fuzz/, scripts/fuzz) found to break a property,
// kept as ordinary unit tests.
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "payload.h"

namespace zozurid::notify {
namespace {

// A number of more than 19 digits glued to the text before it was
// rewritten to "0" all the same, and that "0" joined the text before into
// a valid number: invalid documents decoded.
TEST(FuzzRegressions, NumberGluedToPrecedingTextIsNotRewritten) {
  const struct {
    const char* input;
    const char* error;  // start of the expected message
  } cases[] = {
      {R"({"w":123456-922337203685477580834567890})", "expected ',' or '}' after the member at offset 11"},
      {R"({"w":--12345678901234567890123})", "expected a digit in number at offset 6"},
      {R"({"w":1.-12345678901234567890123})", "expected a digit in number at offset 7"},
      {R"({"w":1E+-12345678901234567890123})", "expected a digit in number at offset 8"},
      {R"({"messageRef":1-12345678901234567890123})", "expected ',' or '}' after the member at offset 15"},
      {R"({"w":[0-12345678901234567890123]})", "expected ',' or ']' after the element at offset 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    absl::StatusOr<Payload> got = DecodePayload(c.input);
    ASSERT_FALSE(got.ok()) << "decoded to messageRef " << got->MessageRef;
    EXPECT_EQ(got.status().message().substr(0, strlen(c.error)), c.error)
        << got.status().message();
  }
  // Long numbers in the place of a value, after white space too, are still
  // held and read whole.
  absl::StatusOr<Payload> got = DecodePayload(
      "{\"w\":[ -12345678901234567890123 ,\n1e999],\"messageRef\":\t-0}");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->MessageRef, 0);
  got = DecodePayload(R"({"messageRef": 123456789012345678901234})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(),
            "key \"messageRef\": 123456789012345678901234 is out of the signed "
            "64-bit range at offset 15");
}

}  // namespace
}  // namespace zozurid::notify
