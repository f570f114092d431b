// The request that the caller writes to standard input.
#ifndef ZOZURID_NOTIFY_PAYLOAD_H_
#define ZOZURID_NOTIFY_PAYLOAD_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace zozurid::notify {

struct Payload {
  std::string UID;
  std::string DeviceID;
  std::string Title;
  std::string Body;
  std::string DeeplinkURL;
  int64_t MessageRef = 0;
  int64_t ZirozozadUserRef = 0;
};

inline constexpr char kDefaultTitle[] = "Zirozozad notification";
inline constexpr char kDefaultBody[] = "You have a new Zirozozad notification.";

// Decodes one JSON object (or null) into a fresh Payload, in one pass over
// the input as it arrives in pieces of any size.
//
// Keys match the members' keys under simple case folding; unknown keys are
// ignored whatever they hold; a later key replaces an earlier one and null
// changes nothing. Text members take only strings: escapes are resolved,
// an escaped UTF-16 surrogate without its partner becomes one U+FFFD, and
// each byte that is not valid UTF-8 becomes U+FFFD. Integer members take
// only numbers without fraction or exponent within the signed 64-bit range.
// Anything but one value with surrounding JSON white space fails, with a
// lower-case message that ends in the byte offset of the fault.
//
// Only the members are kept: values under other keys are checked and
// dropped as they pass, so memory does not grow with them. Nesting depth is
// unbounded (one byte per open container) and nothing recurses.
class PayloadDecoder {
 public:
  PayloadDecoder();
  ~PayloadDecoder();
  PayloadDecoder(const PayloadDecoder&) = delete;
  PayloadDecoder& operator=(const PayloadDecoder&) = delete;

  // Reads the next piece of the input. Once the input is known to be
  // invalid, further pieces are ignored, so a caller may keep reading its
  // source to the end and still report a read error that comes later.
  void Feed(absl::string_view piece);

  // Ends the input: the payload, or the first fault found. Called once.
  absl::StatusOr<Payload> Finish();

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
};

// The whole input in one piece.
absl::StatusOr<Payload> DecodePayload(absl::string_view json);

}  // namespace zozurid::notify

#endif  // ZOZURID_NOTIFY_PAYLOAD_H_
