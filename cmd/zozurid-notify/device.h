// Notifying one device.
#ifndef ZOZURID_NOTIFY_DEVICE_H_
#define ZOZURID_NOTIFY_DEVICE_H_

#include <string>

#include "absl/status/status.h"
#include "payload.h"
#include "zozurid/sdk/dial.h"

namespace zozurid::notify {

// Delivers the notification of `payload` to the device API at the host
// part of `device_api_url`: obtains a token over a first mutual-TLS
// connection, closes it, and calls Notify with the token on a second one.
// OK means that the device accepted the notification; a refusal of Notify
// comes back unchanged, every other failure with the failed step in front.
absl::Status notifyDevice(sdk::Deadline deadline,
                          const std::string& device_api_url,
                          const Payload& payload);

// True when `token` can travel as the value of a call metadata entry:
// printable ASCII only.
bool IsValidMetadataValue(absl::string_view token);

}  // namespace zozurid::notify

#endif  // ZOZURID_NOTIFY_DEVICE_H_
