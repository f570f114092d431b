// One call that the emulated API gateway answered, as it is shown and
// logged: on the emulator's output, in the --log file and in the console.

#ifndef ZOZURID_TOOLS_BOXSIM_CALL_LOG_H_
#define ZOZURID_TOOLS_BOXSIM_CALL_LOG_H_

#include <chrono>
#include <string>

#include "absl/status/status.h"

namespace boxsim {

struct GatewayCall {
  std::chrono::system_clock::time_point time;  // when the call arrived
  // Full name of the method, "cloud.zozurid.apis.sys.VersionInfoService/Get".
  std::string method;
  std::string transport;  // "unix" (mutual TLS) or "tcp" (plain)
  absl::StatusCode code = absl::StatusCode::kOk;  // how the call ended
  std::string message;                            // its status text
  std::chrono::microseconds duration{0};
  // The method's access requirement in words ("permission USER_DOCUMENT",
  // "user class ADMIN_USER"); empty when the method declares none.
  std::string required;
  // Whether the requirement let the call through, and why in words
  // ("app holds USER_DOCUMENT", "missing permission USER_DOCUMENT").
  bool allowed = true;
  std::string decision;
  // What answered: "stubs[2]", "built-in", or empty when nothing did.
  std::string answered_by;
};

// One readable line without line feed, e.g.
//   call cloud.zozurid.apis.sys.VersionInfoService/Get over unix: OK in 0.4 ms (stubs[0])
//   call cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk over tcp:
//   PERMISSION_DENIED "..." in 0.2 ms (permission USER_DOCUMENT: missing ...)
// (the second on one line).
std::string CallLine(const GatewayCall& call);

// One compact JSON object without line feed: "time" (UTC, RFC 3339 with
// milliseconds), "method" (the full name), "transport", "code" (the status
// code's name), "message", "durationMs", "required", "allowed", "decision"
// and "answeredBy".
std::string CallJson(const GatewayCall& call);

}  // namespace boxsim

#endif  // ZOZURID_TOOLS_BOXSIM_CALL_LOG_H_
