// Error values of the client kit.
//
// Errors are absl::Status values: a code and a message. An error that
// wraps another carries the inner error's text after its own prefix
// ("list devices: <inner>") and keeps the inner error's code, so callers
// that look at the code still see the root cause.
#ifndef ZOZURID_SDK_ERROR_H_
#define ZOZURID_SDK_ERROR_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "grpcpp/support/status.h"

namespace zozurid::sdk {

// Returns an error whose message is `prefix`, ": " and the text of `cause`
// (ErrorText), with the code of `cause`. That text is also attached as the
// payload kCausePayload, and the call's error details of `cause`, if any,
// go with it (error_details.h). `cause` must not be OK.
absl::Status Wrap(absl::string_view prefix, const absl::Status& cause);

// Type URL under which Wrap attaches the inner text.
inline constexpr absl::string_view kCausePayload = "type.zozurid/cause";

// Converts a failed gRPC call status into an error with the same code and
// the call's description as its message, marked as the error of a call, so
// that it prints its code once: "PERMISSION_DENIED: token expired". The
// details that the server sent with the status (its
// "grpc-status-details-bin") are kept as the payload kErrorDetailsPayload,
// which error_details.h reads. An OK status converts to an OK status.
absl::Status FromGrpc(const grpc::Status& status);

// The text of an error as the kit's callers report it. For the error of a
// call (from FromGrpc) the code and the description:
//   "rpc error: code = PermissionDenied desc = token expired";
// for any other error its message.
std::string ErrorText(const absl::Status& error);

// Name of a gRPC status code in upper camel case ("DeadlineExceeded").
absl::string_view GrpcCodeName(grpc::StatusCode code);

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_ERROR_H_
