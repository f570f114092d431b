/*
 * Delivers one payload to the devices picked for it and counts the outcomes. findTargetDevices
 * yields indexes into the gateway's device list, and notifyDevice is tried for each; a device that
 * fails gets its error in its own entry and the loop goes on.
 */
#include "run.h"

#include "device.h"
#include "select.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/gateway.h"

namespace zozurid::notify {

RunResult sendNotifications(sdk::Deadline deadline, Payload payload) {
  absl::StatusOr<std::unique_ptr<sdk::APIGateway>> gateway =
      sdk::NewAPIGateway(deadline);
  if (!gateway.ok()) {
    return {std::nullopt, sdk::Wrap("create raz api gateway", gateway.status())};
  }

  Selection selection =
      findTargetDevices(deadline, **gateway, payload.UID, payload.DeviceID);
  RunResult result{std::move(selection.summary), selection.error};
  // The summary is already in the result here, so a failed selection still reports the devices
  // that were listed.
  if (!result.error.ok()) {
    (*gateway)->Close();
    return result;
  }

  SendResult& summary = *result.summary;
  for (int index : selection.targets) {
    const EndDevice& target = selection.reply.devices(index);
    DeviceSendResult entry{describeDevice(&target)};
    absl::Status status = notifyDevice(deadline, target.device_api_url(), payload);
    if (status.ok()) {
      entry.OK = true;
      ++summary.SuccessCount;
    } else {
      entry.Error = sdk::ErrorText(status);
      ++summary.FailureCount;
    }
    summary.Targets.push_back(std::move(entry));
  }
  (*gateway)->Close();
  // One success is enough: with 1 delivered and 2 failed the error stays OK.
  if (summary.SuccessCount == 0) {
    result.error = absl::UnavailableError("notification was not delivered to any device");
  }
  return result;
}

}  // namespace zozurid::notify
