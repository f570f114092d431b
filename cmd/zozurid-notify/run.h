// One delivery run.
#ifndef ZOZURID_NOTIFY_RUN_H_
#define ZOZURID_NOTIFY_RUN_H_

#include <optional>

#include "absl/status/status.h"
#include "payload.h"
#include "summary.h"
#include "zozurid/sdk/dial.h"

namespace zozurid::notify {

struct RunResult {
  std::optional<SendResult> summary;  // none when the gateway was not made
  absl::Status error;
};

// Connects to the gateway, chooses the targets, notifies each in turn under
// `deadline` and reports every attempt. Fails when the gateway cannot be
// made (no summary), when selection fails, or when no target was notified.
RunResult sendNotifications(sdk::Deadline deadline, Payload payload);

}  // namespace zozurid::notify

#endif  // ZOZURID_NOTIFY_RUN_H_
