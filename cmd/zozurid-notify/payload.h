// The request that the caller writes to standard input.
#ifndef ZOZURID_NOTIFY_PAYLOAD_H_
#define ZOZURID_NOTIFY_PAYLOAD_H_

#include <cstdint>
#include <string>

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

// Decodes one JSON object (or null) into a fresh Payload.
//
// Keys match the members' keys under simple case folding; unknown keys are
// ignored whatever they hold; a later key replaces an earlier one and null
// changes nothing. Text members take only strings (invalid UTF-8 becomes
// U+FFFD), integer members only numbers without fraction or exponent within
// the signed 64-bit range. Anything but one value with surrounding JSON
// white space fails. Nesting depth is unbounded: the reader does not
// recurse.
absl::StatusOr<Payload> DecodePayload(std::string json);

}  // namespace zozurid::notify

#endif  // ZOZURID_NOTIFY_PAYLOAD_H_
