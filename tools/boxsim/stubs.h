// Stubs: canned answers of gateway methods, read from the registry's
// "stubs" array, and how the answer to one call is chosen.
//
//   {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "9.9.9"}}
//   {"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
//    "match": {"id": "t1"},
//    "replies": [{"fileName": "a.txt", "status": "Transmitting"},
//                {"fileName": "a.txt", "status": "Finished"}],
//    "error": {"code": "ABORTED", "message": "queue closed"}}
//   {"method": "cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk",
//    "error": {"code": "UNAVAILABLE", "message": "no disk"}, "delayMs": 200}
//
// "method" is "package.Service/Rpc" (a leading "/" is accepted) of a method
// the gateway serves (gateway_schema.h).  "match" (optional) is a request in
// Protocol Buffers JSON: the stub applies to a call when every key it gives
// equals the request's field of that name, both in the canonical JSON form
// (lowerCamel names, enums by name, 64-bit numbers as texts; a field left
// at its zero value shows as that value); nested objects and map fields
// match as subsets, lists as whole lists.  The first stub in file order
// that applies answers.
//
// A method whose replies do not stream (unary, client stream) answers with
// "reply", one message (default: the empty message), or with "error" alone.
// A method that streams its replies (server stream, bidirectional) sends
// "replies" in order and then ends with "error" when there is one, else
// with OK.  "error" is {"code": NAME-or-NUMBER, "message": TEXT}.
// "delayMs" (0 to 600000) waits before the answer.  For a method whose
// requests stream, the answer follows once the client has sent its last
// request, and "match" applies to its first request.
//
// Everything is checked when the stubs are read: the method, every key and
// value of "match", "reply" and "replies" against the method's request and
// reply types, which of "reply" and "replies" fits the method, the status
// code, and that no reply encodes to more than the 4 MiB a gRPC client
// accepts by default.  An error names the entry and the field:
//   stubs[3].reply: no field "versionz" in cloud.zozurid.apis.sys.VersionInfo

#ifndef ZOZURID_TOOLS_BOXSIM_STUBS_H_
#define ZOZURID_TOOLS_BOXSIM_STUBS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"

namespace boxsim {

struct Stub {
  std::string name;  // "stubs[2]", as the call log shows it
  const google::protobuf::MethodDescriptor* method = nullptr;
  std::vector<std::string> replies;  // encoded reply messages, in order
  std::optional<absl::Status> error;  // how the call ends after the replies
  std::chrono::milliseconds delay{0};
};

class Stubs {
 public:
  Stubs();  // none
  ~Stubs();
  Stubs(Stubs&&) noexcept;
  Stubs& operator=(Stubs&&) noexcept;

  // Reads the JSON array `json`; errors as above (INVALID_ARGUMENT).
  static absl::StatusOr<Stubs> Parse(absl::string_view json);

  // The first stub for `method` that applies to `request` (a message of the
  // method's request type); nullptr when none does.
  const Stub* Choose(const google::protobuf::MethodDescriptor& method,
                     const google::protobuf::Message& request) const;

  size_t size() const;
  const Stub& operator[](size_t i) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace boxsim

#endif  // ZOZURID_TOOLS_BOXSIM_STUBS_H_
