// Choosing the devices to notify.
#ifndef ZOZURID_NOTIFY_SELECT_H_
#define ZOZURID_NOTIFY_SELECT_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "common/end_device.pb.h"
#include "summary.h"
#include "zozurid/sdk/gateway.h"

namespace zozurid::notify {

using EndDevice = ::cloud::zozurid::apis::common::EndDevice;

// The host part of a device API address, parsed as an RFC 3986 URI
// reference: the authority's host with its port when one is written (an
// IPv6 literal keeps its brackets, user information is dropped). Empty when
// the address has no authority. Fails when the address does not parse.
absl::StatusOr<std::string> DeviceAPIHost(absl::string_view url);

// The summary's description of `device`; a null device gives an empty one.
DeviceInfo describeDevice(const EndDevice* device);

// The outcome of target selection: the chosen devices (indices into
// `reply.devices()`, in listing order) and the summary with uid, requested id and
// every listed device filled in.
struct Selection {
  ::cloud::zozurid::apis::common::ListEndDeviceReply reply;
  std::vector<int> targets;
  SendResult summary;
  absl::Status error;
};

// Lists the devices of `uid` through the gateway under `deadline` and picks
// the targets: with a non-empty `device_id` the devices whose unique id
// equals it byte for byte, otherwise the online devices; in both cases only
// devices with a device API address that is not blank. On error the
// target list is empty.
Selection findTargetDevices(sdk::Deadline deadline, sdk::APIGateway& gateway,
                            const std::string& uid,
                            const std::string& device_id);

}  // namespace zozurid::notify

#endif  // ZOZURID_NOTIFY_SELECT_H_
