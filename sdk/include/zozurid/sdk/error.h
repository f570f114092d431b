// Error values of the client kit.
//
// Errors are absl::Status values: a code and the full message text. An
// error that wraps another carries the inner message after its own prefix
// ("list devices: <inner>") and keeps the inner error's code, so callers
// that look at the code still see the root cause.
#ifndef ZOZURID_SDK_ERROR_H_
#define ZOZURID_SDK_ERROR_H_

#include "absl/strings/string_view.h"

#include "absl/status/status.h"
#include "grpcpp/support/status.h"

namespace zozurid::sdk {

// Returns an error whose message is `prefix`, ": " and the message of
// `cause`, with the code of `cause`. The cause's message is also attached
// as the payload kCausePayload. `cause` must not be OK.
absl::Status Wrap(absl::string_view prefix, const absl::Status& cause);

// Type URL under which Wrap attaches the inner message.
inline constexpr absl::string_view kCausePayload = "type.zozurid/cause";

// Converts a failed gRPC call status into an error whose text names the
// status code and the description:
//   "rpc error: code = PermissionDenied desc = token expired".
// An OK status converts to an OK status.
absl::Status FromGrpc(const grpc::Status& status);

// Name of a gRPC status code in upper camel case ("DeadlineExceeded").
absl::string_view GrpcCodeName(grpc::StatusCode code);

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_ERROR_H_
