// The details of a stub's error, as gRPC's standard error model carries
// them: "details" of the stub's "error", a list of messages of
// google/rpc/error_details.proto in Protocol Buffers JSON, each with its
// "@type":
//
//   "error": {"code": "UNAVAILABLE", "message": "busy",
//             "details": [{"@type": "type.googleapis.com/google.rpc.RetryInfo",
//                          "retryDelay": "5s"}]}
//
// The call ends with the error's status and, as its
// "grpc-status-details-bin" trailer, a google.rpc.Status whose code and
// message are the call's and whose details are these messages packed as
// google.protobuf.Any, in order.  The stub's absl::Status carries that
// google.rpc.Status as its payload (grpc_util.h's kStatusDetailsPayload),
// which ToGrpc sends.

#ifndef ZOZURID_BOXSIM_STUBS_ERROR_DETAILS_H_
#define ZOZURID_BOXSIM_STUBS_ERROR_DETAILS_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boxsim/base/grpc_util.h"
#include "google/protobuf/descriptor.h"
#include "google/rpc/status.pb.h"
#include "rapidjson/document.h"

namespace boxsim {

// The prefix of a detail's type URL.
inline constexpr char kTypeUrlPrefix[] = "type.googleapis.com/";

// The detail type that `type_url` names: a message that
// google/rpc/error_details.proto declares, after kTypeUrlPrefix
// ("type.googleapis.com/google.rpc.RetryInfo"); null for any other text.
const google::protobuf::Descriptor* DetailType(absl::string_view type_url);

// Item `v` of "details", named `where` in errors: its type, read from its
// "@type", and into `fields` its other members, the message's fields.
// INVALID_ARGUMENT, beginning with `where`, for an item that is not an
// object, or whose "@type" is missing or names no detail type:
//   stubs[0].error.details[1]: "@type" "google.rpc.RetryInfo" is not a type URL: write ...
absl::StatusOr<const google::protobuf::Descriptor*> ReadDetailType(const rapidjson::Value& v,
                                                                   const std::string& where,
                                                                   rapidjson::Document* fields);

// `status` (not OK) carrying `details` as a google.rpc.Status whose code
// and message are set to those of `status`.
absl::Status WithDetails(const absl::Status& status, google::rpc::Status details);

// What the trailer of a call that ends with `status` and carries the
// entries `trailer` takes of gRPC's limit on a call's metadata, where each
// entry counts its key, its value (as gRPC carries it; the details as
// bytes) and 32: the status, its message, its details, and the HTTP status
// and content type of an answer that is a trailer alone.
size_t TrailerBytes(const absl::Status& status, const Metadata& trailer);

// The limit on the metadata of a call, header or trailer, that a gRPC
// client accepts by default (GRPC_ARG_MAX_METADATA_SIZE): a larger trailer
// fails the call in the client ("received initial metadata size exceeds
// limit").  A stub whose error has details must keep its trailer within it.
inline constexpr size_t kMaxTrailerBytes = 8 * 1024;

// What an error says of a trailer of `size` (TrailerBytes) over the limit.
std::string TrailerTooLarge(size_t size);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_ERROR_DETAILS_H_
