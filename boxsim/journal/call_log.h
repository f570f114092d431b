// The journal of a running box: one entry per call that the emulated API
// gateway or a device API answered, as it is shown and logged: on the
// emulator's output, in the --log file, in the console and its API.

#ifndef ZOZURID_BOXSIM_JOURNAL_CALL_LOG_H_
#define ZOZURID_BOXSIM_JOURNAL_CALL_LOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim {

// Metadata entries as the journal keeps them (AddJournalEntry), in order.
using JournalMetadata = std::vector<std::pair<std::string, std::string>>;

// How a call reached the box: the gateway over its Unix socket with mutual
// TLS, over plain TCP, or from the console (the server's in-process
// channel); or a device's own API with mutual TLS.
enum class CallTransport { kUnix, kTcp, kConsole, kDevice };
// "unix", "tcp", "console" or "device", as the journal shows it.
absl::string_view TransportName(CallTransport transport);

// What answered a call: a stub (`id` its id, "reg-2" for the registry's
// stubs[2], "api-3" for one added at run time), a quota that refused it
// (`id` the stub's id, or the registry's quota's name, "quotas[0]"), the
// built-in service, the proxy's target, or nothing.
struct CallAnswerer {
  enum class Kind { kNone, kStub, kQuota, kBuiltIn, kProxy };
  Kind kind = Kind::kNone;
  std::string id;  // kStub and kQuota only

  static CallAnswerer Stub(std::string id) { return {Kind::kStub, std::move(id)}; }
  static CallAnswerer Quota(std::string id) { return {Kind::kQuota, std::move(id)}; }
  // As the journal shows it: the id, "built-in", "proxy", or "" for none.
  std::string Name() const;
};

// What a call drew by chance (stubs/draw.h): the answering stub's chance
// draw, its delay when drawn, and the stubs with a chance that the draw
// passed over, by id, in the order tried.  The journal shows it as
// {"chance": 0.41, "delayMs": 37.204, "skipped": {"api-1": 0.8312}}, each
// draw to four significant digits.
struct CallDraws {
  std::optional<double> chance;
  std::optional<std::chrono::microseconds> delay;
  std::vector<std::pair<std::string, double>> skipped;
  bool empty() const { return !chance && !delay && skipped.empty(); }
};

// `draws` as the journal shows them, a JSON object ("{}" when empty).
std::string DrawsJson(const CallDraws& draws);

// A delay in milliseconds as the journal shows it: "37", "1.25", "0.004"
// (at most three decimals, no trailing zeros).
std::string DelayText(std::chrono::microseconds delay);
// A draw, in [0, 1), as the journal and the closest-stub message show it:
// four significant digits ("0.7316").
std::string DrawText(double draw);

struct GatewayCall {
  // Its place in the journal: ids grow in the order the calls started.
  uint64_t id = 0;
  std::chrono::system_clock::time_point time;  // when the call arrived
  // Full name of the method, "cloud.zozurid.apis.sys.VersionInfoService/Get".
  std::string method;
  CallTransport transport = CallTransport::kUnix;
  std::string device_id;  // the device, for a call to a device API
  // The calling user: x-zdlapi-uid (empty without); for a call to a device
  // API, the user the device belongs to.
  std::string uid;
  bool in_flight = false;  // not answered yet
  // A stream that a stub with "hold" keeps open for the test to feed and
  // end (in flight until it ends); the journal shows "held": true.
  bool held = false;
  absl::StatusCode code = absl::StatusCode::kOk;  // how the call ended
  std::string message;                            // its status text
  // The error's details (ErrorDetailsJson), a JSON list; empty when it has
  // none.  Within the journal's bounds, a text cut short is a JSON string.
  std::string details;
  std::chrono::microseconds duration{0};
  // The method's access requirement in words ("permission USER_DOCUMENT",
  // "user class ADMIN_USER"); empty when the method declares none.
  std::string required;
  // Whether the requirement let the call through, and why in words
  // ("app holds USER_DOCUMENT", "missing permission USER_DOCUMENT").
  bool allowed = true;
  std::string decision;
  CallAnswerer answerer;  // what answered
  std::string stub;  // the id of the stub that answered; empty when none did
  CallDraws drawn;   // what the call drew by chance
  // The request in Protocol Buffers JSON, secrets redacted (a client
  // stream's messages as a list); empty when none arrived.  Within the
  // journal's bounds (below), a text cut short is a JSON string.
  std::string request;
  // The reply, or the stream's replies, likewise; `streams` says which.
  std::vector<std::string> replies;
  bool streams = false;
  // Replies sent after those in `replies` that the journal did not keep
  // (AddReply): the answer had replies.size() + replies_left_out replies.
  size_t replies_left_out = 0;
  // The metadata the client sent, and the header and trailer the gateway
  // sent (a stub's, a proxy target's), each as AddJournalEntry keeps them.
  JournalMetadata metadata;
  JournalMetadata header;
  JournalMetadata trailer;
  // The client's deadline in milliseconds after the call arrived (below 0
  // when it had passed already); nullopt when the client set none.
  std::optional<int64_t> deadline_ms;
  // When the call arrived, on the steady clock; the journal leaves out a
  // call that arrived before it was last emptied.  Unset: not known.
  std::chrono::steady_clock::time_point arrived;
};

// The bounds of one journal entry.  A request's or a reply's JSON text
// longer than kJournalTextBytes is kept cut short (JournalText); a call's
// replies are kept in order while those kept take less than
// kJournalReplyBytes (CallBytes' measure) and number fewer than
// kJournalReplies, and the rest are only counted.
inline constexpr size_t kJournalTextBytes = 64 * 1024;
inline constexpr size_t kJournalReplyBytes = 256 * 1024;
inline constexpr size_t kJournalReplies = 1000;

// `json`, a request's or a reply's JSON text, as the journal keeps it:
// itself when it has at most `max` bytes, else a JSON string, at most `max`
// bytes long, of its first characters followed by the mark
//   ... [cut: 3900012 bytes in all]
// (A message's JSON is an object and a client stream's a list: a string is
// always a text cut short.)
std::string JournalText(std::string json, size_t max = kJournalTextBytes);

// Adds a metadata entry to `entries` as the journal keeps it: gRPC's own
// entries ("grpc-..."), HTTP/2's (":authority", "content-type", "te",
// "user-agent") and binary ones ("...-bin") are left out; the value of a
// key that names a secret (IsSecretName: "authorization", "x-api-key") is
// kRedacted; a key that comes again has its values joined with ", ".
void AddJournalEntry(JournalMetadata* entries, absl::string_view key, absl::string_view value);

// Whether the journal keeps another reply of `call`; when it does not, the
// reply need not be written as JSON for AddReply.
bool KeepsReply(const GatewayCall& call);

// Adds a reply's JSON text to `call`: kept, cut short as JournalText
// cuts, while KeepsReply says so, else counted in replies_left_out.
void AddReply(GatewayCall* call, std::string json);

// Puts `call` within the bounds: cuts its request and its details, and
// keeps of its replies what AddReply would have kept.  Does nothing to an
// entry within them.  The journal applies it to every call it is given
// (journal.h); a call's own code grows its replies with AddReply alone.
void BoundCall(GatewayCall* call);

// Whether the journal left out part of `call`: a text cut short, replies
// not kept.
bool IsCut(const GatewayCall& call);

// The bytes that `call` holds, its texts and their strings, which the
// journal's total bound counts.
size_t CallBytes(const GatewayCall& call);

// The details that `status` carries (grpc_util.h's kStatusDetailsPayload)
// as the journal keeps them: a JSON list of the detail messages in
// Protocol Buffers JSON, each with its "@type", every member whose name
// marks a secret written as "[redacted]".  A detail of a type that the
// emulator does not know shows its "@type" and its encoded "value" in
// base64.  Empty when `status` has no details, or details that do not
// decode.
std::string ErrorDetailsJson(const absl::Status& status);

// `message` in Protocol Buffers JSON, every field whose name marks a
// secret (password, token, secret, key, signature, credential and the
// like, at any depth) written as "[redacted]".
std::string JournalJson(const google::protobuf::Message& message);

// Whether a field called `name` (lowerCamel or snake case) holds a secret;
// also a metadata key ("x-api-key", "authorization").
bool IsSecretName(const std::string& name);

// Whether a path of field names or metadata keys names a secret, that is
// whether one of its names does: "match.auth.password",
// "stubs[0].header.x-api-key", "{{metadata.x-api-key}}".  Messages show
// kRedacted for the values at such a path, whatever the call or the stub
// holds there.
bool IsSecretPath(absl::string_view path);
inline constexpr char kRedacted[] = "[redacted]";

// A JSON value as compact JSON, every member whose name marks a secret (at
// any depth) written as "[redacted]".
std::string JournalJson(const rapidjson::Value& value);

// One readable line without line feed, e.g.
//   call cloud.zozurid.apis.sys.VersionInfoService/Get over unix: OK in 0.4 ms (reg-0)
//   call cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk over tcp:
//   PERMISSION_DENIED "..." in 0.2 ms (permission USER_DOCUMENT: missing ...)
// (the second on one line).
std::string CallLine(const GatewayCall& call);

// One compact JSON object without line feed: "id", "time" (UTC, RFC 3339
// with milliseconds), "method" (the full name), "transport", "deviceId"
// (device API calls only), "uid", "inFlight", "code" (the status code's
// name), "message", "details" (only when the error has them),
// "durationMs", "required", "allowed", "decision",
// "answeredBy", "stub", "metadata" (an object of the client's entries),
// "deadlineMs" (null when the client set none), "request" (null when none
// arrived), "reply" when there is one, or for a stream "replies" and
// "replyCount" (the replies sent, kept or not), "header" and "trailer"
// (objects, as "metadata") and "cut" (IsCut).  Texts from outside (a method name
// or a uid that is not UTF-8) are made valid UTF-8 (text.h's JsonSafe).
std::string CallJson(const GatewayCall& call);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_JOURNAL_CALL_LOG_H_
