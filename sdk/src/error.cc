/*
 * Turns gRPC statuses into absl ones and keeps, as payloads, what a code and a message cannot
 * tell: that the error came from a call, its serialized details, the text of a wrapped cause, and
 * the normal end of a stream. FromGrpc sets the call mark, ErrorText reads it to choose the
 * wording, and Wrap builds on ErrorText.
 */
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/error_details.h"
#include "zozurid/sdk/stream.h"

#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/cord.h"

namespace zozurid::sdk {

namespace {
// Marks the errors that FromGrpc made.
constexpr absl::string_view kCallPayload = "type.zozurid/rpc-error";
}  // namespace

// Keeps the cause's code and details but not its call mark, since the "rpc error" wording is
// already in the message and ErrorText would add it again. With prefix "dial", a NotFound call
// error "no box" becomes "dial: rpc error: code = NotFound desc = no box". An OK cause stays OK,
// as absl drops message and payloads there.
absl::Status Wrap(absl::string_view prefix, const absl::Status& cause) {
  std::string inner = ErrorText(cause);
  absl::Status outer(cause.code(), absl::StrCat(prefix, ": ", inner));
  outer.SetPayload(kCausePayload, absl::Cord(std::move(inner)));
  if (auto details = cause.GetPayload(kErrorDetailsPayload)) {
    outer.SetPayload(kErrorDetailsPayload, *std::move(details));
  }
  return outer;
}

// These names become part of ErrorText's output; note "Canceled" with one l. Values outside the
// enum read "Unknown".
absl::string_view GrpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

absl::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  int code = static_cast<int>(status.error_code());
  // The canonical codes run from 0 to 16; a status with code 42, say, becomes kUnknown.
  if (code < 0 || code > 16) code = static_cast<int>(absl::StatusCode::kUnknown);
  absl::Status error(static_cast<absl::StatusCode>(code), status.error_message());
  // The payload is empty because its presence alone is the mark.
  error.SetPayload(kCallPayload, absl::Cord());
  if (!status.error_details().empty()) {
    error.SetPayload(kErrorDetailsPayload, absl::Cord(status.error_details()));
  }
  return error;
}

std::string ErrorText(const absl::Status& error) {
  if (!error.GetPayload(kCallPayload).has_value()) return std::string(error.message());
  // absl and gRPC number their codes alike.
  return absl::StrCat("rpc error: code = ",
                      GrpcCodeName(static_cast<grpc::StatusCode>(error.code())),
                      " desc = ", error.message());
}

namespace {
// FromGrpc does not set this payload, and Wrap does not copy it, so a wrapped end of stream is no
// longer recognized as one.
constexpr absl::string_view kEndOfStreamPayload = "type.zozurid/end-of-stream";
}  // namespace

absl::Status EndOfStream() {
  absl::Status status = absl::OutOfRangeError("EOF");
  status.SetPayload(kEndOfStreamPayload, absl::Cord());
  return status;
}

bool IsEndOfStream(const absl::Status& status) {
  return status.GetPayload(kEndOfStreamPayload).has_value();
}

}  // namespace zozurid::sdk
