// Stubs: canned answers of gateway methods, read from the registry's
// "stubs" array or added through the console's API, and what decides
// whether one applies to a call.
//
//   {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "9.9.9"}}
//   {"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
//    "match": {"id": "t1"},
//    "replies": [{"fileName": "a.txt", "status": "Transmitting"},
//                {"fileName": "a.txt", "status": "Finished"}],
//    "error": {"code": "ABORTED", "message": "queue closed"}}
//   {"method": "cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk",
//    "error": {"code": "UNAVAILABLE", "message": "no disk"}, "delayMs": 200}
//   {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
//    "metadata": {"x-zdlapi-uid": "bob"}, "times": 2,
//    "reply": {"uid": "bob"}, "header": {"x-served-by": "boxsim"}}
//
// "method" is "package.Service/Rpc" (a leading "/" is accepted) of a method
// the gateway serves (gateway_schema.h).  "match" (optional) is a request in
// Protocol Buffers JSON: the stub applies to a call when every key it gives
// equals the request's field of that name, both in the canonical JSON form
// (lowerCamel names, enums by name, 64-bit numbers as texts; a field left
// at its zero value shows as that value); nested objects and map fields
// match as subsets, lists as whole lists; or, in place of a value, an
// operator object, {"$startsWith": "backup-"} (pattern.h).  "metadata"
// (optional) names call metadata entries (lower-case keys) that the call
// must carry with exactly these texts, or with texts that operators
// describe.  "times" (optional, 1 or more) answers only the first N
// calls the stub applies to; after them it is passed over.  "priority"
// (optional, a whole number, default 0) orders the stubs of a method:
// higher first, and equals in their order (table.h).
//
// A method whose replies do not stream (unary, client stream) answers with
// "reply", one message (default: the empty message), or with "error" alone.
// A method that streams its replies (server stream, bidirectional) sends
// "replies" in order and then ends with "error" when there is one, else
// with OK.  "error" is {"code": NAME-or-NUMBER, "message": TEXT}, with
// "details" (optional), messages of gRPC's error model that the call's
// status carries (error_details.h).
// "header" and "trailer" are metadata the answer carries, initial and
// trailing (with an error too): lower-case keys of letters, digits, "-",
// "_" and ".", not starting with "grpc-", and printable ASCII texts.
// "delayMs" (0 to 600000) waits before the answer; it may be drawn
// instead, {"min": A, "max": B} or {"median": M, "sigma": S, "max": B}
// (draw.h).  "chance" (more than 0, less than 1) applies the stub to a
// matching call with that probability; otherwise it is passed over as if
// it did not match (draw.h).  A method that streams its replies may have
// "breakAfter" (0 to the number of replies): after that many replies the
// stream breaks as a lost connection breaks it (UNAVAILABLE, without the
// stub's trailer or error), and "messageDelayMs" (0 to 600000), the time
// between two replies.  "quota" limits the calls the stub answers
// (quota.h).  "scenario", "state" and "newState" make stubs take turns
// (scenario.h).  "hold": true (a method that streams its replies, without
// "error") keeps the stream open after its replies, for the test to feed
// and end (gateway/held.h).  For a method whose
// requests stream, the answer follows once the client has sent its last
// request, and "match" applies to its first request.
//
// Templates (template.h): a text value in "reply", "replies",
// "error.message", "error.details", "header" and "trailer" may hold
// placeholders, filled in per call:
//   {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
//    "reply": {"uid": "{{request.uid}}", "nickname": "User {{request.uid}}"}}
// {{request.PATH}} is the request's value at PATH, a dotted path in the
// canonical JSON form above ("id.uid"; list items by index, "items.0.name";
// map values by key); {{metadata.KEY}} the call's first metadata entry KEY.
// A text that is exactly one placeholder takes the type of the field it
// fills, as if the value were written there in JSON (a number, true or
// false, an enum by name or number, a message of the same type, a whole
// list or map; a string field takes any single value as its text).  In a
// longer text a placeholder of a single value is put in as text (enums by
// name, 64-bit numbers in digits, bytes in base64).  What the call lacks (a
// metadata entry, an unset message or optional field, an item past the end
// of a list, a map key) fills in nothing: an empty text, the field left
// unset, a list item or map value at its zero value.  {{"{{"}} is a literal
// "{{"; in a run of more than two "{" the last two open a placeholder.  A
// value that does not convert in a call ("abc" into an int64, a name that
// the enum lacks), or a header or trailer text that is not printable ASCII,
// ends the call with INTERNAL:
//   stubs[0].reply.role: {{metadata.x-role}} gives "KING": not a value of ...
// The journal shows the replies sent; "json" keeps the placeholders.
//
// Everything is checked when the stubs are read: the method, every key and
// value of "match", "reply" and "replies" against the method's request and
// reply types, which of "reply" and "replies" fits the method, the status
// code and the error's details, the metadata, and that no reply encodes to
// more than the 4 MiB a gRPC client accepts by default, nor an error with
// details takes more of the trailer than a client accepts; and every
// placeholder: its form, its
// path in the request type, whether its value can ever fit its place (a
// message cannot fill a number, nor a list a text), and the reply around
// it.  An error names the entry and the field:
//   stubs[3].reply: no field "versionz" in cloud.zozurid.apis.sys.VersionInfo
//   stubs[0].reply.nickname: {{request.uidd}}: no field "uidd" in cloud.zozurid.apis.common.UserID
//   stubs[0].error.details[1]: no field "retryDelayy" in google.rpc.RetryInfo

#ifndef ZOZURID_BOXSIM_STUBS_STUBS_H_
#define ZOZURID_BOXSIM_STUBS_STUBS_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/stubs/draw.h"
#include "boxsim/stubs/pattern.h"
#include "boxsim/stubs/proto_json.h"
#include "boxsim/stubs/quota.h"
#include "boxsim/stubs/scenario.h"
#include "boxsim/stubs/template.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim {

struct StubOperators {
  std::vector<ExpectedAt> match;     // path: canonical keys from the request
  std::vector<ExpectedAt> metadata;  // path: the key alone
};

struct Stub {
  // "stubs[2]": its place in the list it was read from, which its errors
  // name; StubTable's id ("reg-2", "api-5") names it everywhere else.
  std::string name;
  const google::protobuf::MethodDescriptor* method = nullptr;
  // The canonical form of "match" (see above); null when it has none.  The
  // stubs read together keep their matches in one shared allocator.
  std::shared_ptr<const rapidjson::Value> match;
  // The top-level key of "match" that StubTable indexes the stub by, one
  // whose canonical value is a text, true or false, or a whole number, and
  // that value as IndexValue writes it; empty when there is none.
  std::string index_key;
  std::string index_value;
  Metadata metadata;                  // entries the call must carry
  // The places of "match" and the metadata entries whose expected values
  // hold operators (pattern.h): "match" above keeps the rest, and the index
  // key is never one of them.  Null when there are none.
  std::shared_ptr<const StubOperators> operators;
  int times = 0;                      // calls it answers; 0: every call
  int priority = 0;                   // higher is tried first
  std::vector<std::string> replies;   // encoded reply messages, in order
  std::optional<absl::Status> error;  // how the call ends after the replies
  Metadata header;
  Metadata trailer;
  std::chrono::milliseconds delay{0};  // the fixed delay; see delay_spec
  StubScenario scenario;  // "scenario", "state", "newState" (scenario.h)
  bool hold = false;      // "hold": the stream stays open after its replies
  // The faults a box plays (see below): the delay as asked, fixed or
  // drawn; the chance that the stub applies (none: always); the replies
  // after which its stream breaks (-1: never) and the time between them;
  // its quota.
  DelaySpec delay_spec;
  std::optional<double> chance;
  int break_after = -1;
  std::chrono::milliseconds message_delay{0};
  std::optional<QuotaSpec> quota;
  std::string json;  // the entry as it was written, compact
  // The texts with placeholders, rendered per call (see above); null when
  // there are none, and then the answer above is the whole answer.  Its
  // templated replies are in `replies` with sample values.
  std::shared_ptr<const StubTemplate> templ;

  // The replies as the journal shows them, made when the stub first answers
  // (most stubs of a large registry never do).
  const std::vector<std::string>& ReplyJson() const;

  // What `templ` renders a call's answer from:
  //   stub.templ->Render(stub, request, metadata)
  // NOLINTNEXTLINE(google-explicit-constructor): a stub is its template's base
  operator StubTemplate::Base() const {
    return {name, replies, ReplyJson(), error, header, trailer};
  }

 private:
  mutable std::once_flag reply_json_once_;
  mutable std::vector<std::string> reply_json_;
};

class Stubs {
 public:
  Stubs() = default;  // none; copies share the stubs, which never change

  // Reads the JSON array `json`; errors as above (INVALID_ARGUMENT), each
  // beginning with `list`, the name of the array ("stubs").
  static absl::StatusOr<Stubs> Parse(absl::string_view json);
  static absl::StatusOr<Stubs> Parse(const rapidjson::Value& list, const std::string& name);

  size_t size() const { return stubs_.size(); }
  const std::shared_ptr<const Stub>& operator[](size_t i) const { return stubs_[i]; }

 private:
  std::vector<std::shared_ptr<const Stub>> stubs_;
};

// The conditions of a stub alone, for comparing calls with them: "method",
// "match" and "metadata" of the object `v`, read and checked as Stubs::Parse
// reads them, with errors that begin with `where` ("sequence[1].match:
// ..."), or with the key when `where` is empty ("match: no field \"uidd\"
// in ...").  Other keys are left to the caller.  `also` are the device
// APIs' methods, which the conditions may name besides the gateway's.
absl::StatusOr<std::shared_ptr<const Stub>> ParseStubConditions(
    const rapidjson::Value& v, const std::string& where,
    absl::Span<const google::protobuf::MethodDescriptor* const> also = {});

// Whether a stub's "header" or "trailer" may hold the entry `key`: `text`
// (as above).
bool StubMetadataEntry(absl::string_view key, absl::string_view text);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_STUBS_H_
