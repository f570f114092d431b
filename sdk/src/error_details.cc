/*
 * Gets the structured details out of a failed call, given either as the gRPC status or as the absl
 * error made from it. Both forms end in Decode, and the detail list and the retry delay have one
 * shared helper each. Absent or undecodable details give an empty result, not an error.
 */
#include "zozurid/sdk/error_details.h"

#include <cstdint>
#include <string>

#include "absl/strings/cord.h"

namespace zozurid::sdk {

namespace {

// Empty input would parse as a valid, empty message, so it is ruled out first.
std::optional<google::rpc::Status> Decode(absl::string_view bytes) {
  google::rpc::Status proto;
  if (bytes.empty() || !proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::nullopt;
  }
  return proto;
}

std::vector<google::protobuf::Any> DetailsOf(const std::optional<google::rpc::Status>& proto) {
  if (!proto) return {};
  return {proto->details().begin(), proto->details().end()};
}

std::optional<std::chrono::nanoseconds> DelayOf(const std::optional<google::rpc::RetryInfo>& r) {
  if (!r) return std::nullopt;
  const google::protobuf::Duration& d = r->retry_delay();
  // A Duration reaches 10000 years, past what nanoseconds hold: such a
  // delay is cut to the longest they do.
  constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1000000000 - 1;
  // The limit is 9223372036 - 1 = 9223372035 seconds; the second taken off leaves room for the
  // nanos added below.
  if (d.seconds() > kMaxSeconds) return std::chrono::nanoseconds::max();
  const std::chrono::nanoseconds delay =
      std::chrono::seconds(d.seconds()) + std::chrono::nanoseconds(d.nanos());
  // A zero or negative sum gives a delay of zero, so callers can wait for it directly.
  return delay.count() > 0 ? delay : std::chrono::nanoseconds(0);
}

}  // namespace

std::optional<google::rpc::Status> StatusProto(const grpc::Status& status) {
  if (status.ok()) return std::nullopt;
  return Decode(status.error_details());
}

std::optional<google::rpc::Status> StatusProto(const absl::Status& error) {
  auto payload = error.GetPayload(kErrorDetailsPayload);
  if (!payload) return std::nullopt;
  // A Cord may be in pieces while the parser needs contiguous bytes; the temporary string lives
  // until Decode returns.
  return Decode(std::string(*payload));
}

std::vector<google::protobuf::Any> ErrorDetails(const grpc::Status& status) {
  return DetailsOf(StatusProto(status));
}

std::vector<google::protobuf::Any> ErrorDetails(const absl::Status& error) {
  return DetailsOf(StatusProto(error));
}

std::optional<std::chrono::nanoseconds> RetryDelay(const grpc::Status& status) {
  return DelayOf(ErrorDetail<google::rpc::RetryInfo>(status));
}

std::optional<std::chrono::nanoseconds> RetryDelay(const absl::Status& error) {
  return DelayOf(ErrorDetail<google::rpc::RetryInfo>(error));
}

}  // namespace zozurid::sdk
