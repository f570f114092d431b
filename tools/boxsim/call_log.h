// The journal of a running box: one entry per call that the emulated API
// gateway or a device API answered, as it is shown and logged: on the
// emulator's output, in the --log file, in the console and its API.

#ifndef ZOZURID_TOOLS_BOXSIM_CALL_LOG_H_
#define ZOZURID_TOOLS_BOXSIM_CALL_LOG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "google/protobuf/message.h"

namespace boxsim {

struct GatewayCall {
  // Its place in the journal: ids grow in the order the calls started.
  uint64_t id = 0;
  std::chrono::system_clock::time_point time;  // when the call arrived
  // Full name of the method, "cloud.zozurid.apis.sys.VersionInfoService/Get".
  std::string method;
  // "unix" (the gateway, mutual TLS), "tcp" (the gateway, plain),
  // "console" (the gateway, a call sent from the console) or "device" (a
  // device's own API, mutual TLS).
  std::string transport;
  std::string device_id;  // the device, for a call to a device API
  // The calling user: x-zdlapi-uid (empty without); for a call to a device
  // API, the user the device belongs to.
  std::string uid;
  bool in_flight = false;  // not answered yet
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
  // What answered: "stubs[2]" (of the registry), "api-3" (a stub added at
  // run time), "built-in", or empty when nothing did.
  std::string answered_by;
  std::string stub;  // the id of the stub that answered; empty when none did
  // The request in Protocol Buffers JSON, secrets redacted (a client
  // stream's messages as a list); empty when none arrived.
  std::string request;
  // The reply, or the stream's replies, likewise; `streams` says which.
  std::vector<std::string> replies;
  bool streams = false;
};

// `message` in Protocol Buffers JSON, every field whose name marks a
// secret (password, token, secret, key, signature, credential and the
// like, at any depth) written as "[redacted]".
std::string JournalJson(const google::protobuf::Message& message);

// Whether a field called `name` (lowerCamel or snake case) holds a secret.
bool IsSecretName(const std::string& name);

// One readable line without line feed, e.g.
//   call cloud.zozurid.apis.sys.VersionInfoService/Get over unix: OK in 0.4 ms (stubs[0])
//   call cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk over tcp:
//   PERMISSION_DENIED "..." in 0.2 ms (permission USER_DOCUMENT: missing ...)
// (the second on one line).
std::string CallLine(const GatewayCall& call);

// One compact JSON object without line feed: "id", "time" (UTC, RFC 3339
// with milliseconds), "method" (the full name), "transport", "deviceId"
// (device API calls only), "uid", "inFlight", "code" (the status code's
// name), "message", "durationMs", "required", "allowed", "decision",
// "answeredBy", "stub", "request" (null when none arrived) and "reply" or
// "replies" when there is an answer.
std::string CallJson(const GatewayCall& call);

}  // namespace boxsim

#endif  // ZOZURID_TOOLS_BOXSIM_CALL_LOG_H_
