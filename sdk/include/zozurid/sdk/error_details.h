// The details of a failed call's error, as gRPC's standard error model
// carries them: the server sends a google.rpc.Status (google/rpc/status.proto)
// in the call's "grpc-status-details-bin" trailer, whose details are
// messages packed as google.protobuf.Any, most often the standard ones of
// google/rpc/error_details.proto (RetryInfo, ErrorInfo, BadRequest,
// QuotaFailure, PreconditionFailure, ResourceInfo, RequestInfo, Help,
// LocalizedMessage, DebugInfo). The kit carries both schema files.
//
//   grpc::Status status = gw->Version->Get(&context, request, &reply);
//   if (std::optional<std::chrono::nanoseconds> delay = RetryDelay(status)) {
//     std::this_thread::sleep_for(*delay);  // then call again
//   }
//   if (auto info = ErrorDetail<google::rpc::ErrorInfo>(status)) {
//     ... info->reason(), info->metadata() ...
//   }
//
// Every function takes the grpc::Status of a call, or the absl::Status that
// FromGrpc (error.h) made of it, which keeps the details, and so does an
// error that Wrap made of such an error, and a stream's error (stream.h).
#ifndef ZOZURID_SDK_ERROR_DETAILS_H_
#define ZOZURID_SDK_ERROR_DETAILS_H_

#include <chrono>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/any.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "grpcpp/support/status.h"

namespace zozurid::sdk {

// The payload under which FromGrpc keeps a call's "grpc-status-details-bin"
// (an encoded google.rpc.Status) in the absl::Status it makes.
inline constexpr absl::string_view kErrorDetailsPayload =
    "type.googleapis.com/google.rpc.Status";

// The google.rpc.Status that the server sent with a failed call, as it came
// (its code and message are the call's when the server keeps to gRPC's
// rules); nullopt when the call succeeded, sent none, or sent one that
// does not decode.
std::optional<google::rpc::Status> StatusProto(const grpc::Status& status);
std::optional<google::rpc::Status> StatusProto(const absl::Status& error);

// The detail messages of the call's error, in the order the server sent
// them, each packed with its type URL; empty when there are none.
std::vector<google::protobuf::Any> ErrorDetails(const grpc::Status& status);
std::vector<google::protobuf::Any> ErrorDetails(const absl::Status& error);

// The first detail of type T (a message type, such as
// google::rpc::RetryInfo), unpacked; nullopt when the error has none.
template <typename T, typename S>
std::optional<T> ErrorDetail(const S& status) {
  for (const google::protobuf::Any& any : ErrorDetails(status)) {
    T detail;
    if (any.Is<T>() && any.UnpackTo(&detail)) return detail;
  }
  return std::nullopt;
}

// How long the server asks the caller to wait before calling again: the
// retry_delay of the error's first google.rpc.RetryInfo (0 for a negative
// or an unset delay); nullopt when the error has no RetryInfo.
std::optional<std::chrono::nanoseconds> RetryDelay(const grpc::Status& status);
std::optional<std::chrono::nanoseconds> RetryDelay(const absl::Status& error);

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_ERROR_DETAILS_H_
