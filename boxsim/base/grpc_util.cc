/*
 * Converts bytes and statuses between gRPC's types and plain or Abseil ones, and offers two
 * process-wide preparations. ToGrpc and FromGrpc use the same payload key, so the error details of
 * a failed call survive the trip both ways.
 */
#include "boxsim/base/grpc_util.h"

#include <optional>
#include <string>
#include <vector>

#include "absl/base/internal/sysinfo.h"
#include "absl/strings/cord.h"

#include "zozurid/sdk/logging.h"

namespace boxsim {

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  // gRPC may hold a message in several slices; their order is the order of the bytes.
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

grpc::Status ToGrpc(const absl::Status& status) {
  // The cast relies on both enumerations using the same numbers: 5, for instance, is NOT_FOUND in
  // each.
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()),
                      std::string(status.message()), StatusDetails(status));
}

absl::Status FromGrpc(const grpc::Status& status) {
  absl::Status out(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
  // Without this test a status that came with no details would gain an empty payload.
  if (!status.error_details().empty()) {
    out.SetPayload(kStatusDetailsPayload, absl::Cord(status.error_details()));
  }
  return out;
}

std::string StatusDetails(const absl::Status& status) {
  auto details = status.GetPayload(kStatusDetailsPayload);
  return details ? std::string(*details) : std::string();
}

void QuietLibraryLogging() { zozurid::sdk::QuietLibraryLogging(); }

std::thread MeasureClockRate() {
  // Measured once and kept: what the mutexes ask for.
  return std::thread([] { absl::base_internal::NominalCPUFrequency(); });
}

}  // namespace boxsim
