// gRPC glue shared by the fakes.

#ifndef ZOZURID_BOXSIM_BASE_GRPC_UTIL_H_
#define ZOZURID_BOXSIM_BASE_GRPC_UTIL_H_

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "absl/status/status.h"

namespace boxsim {

// Call metadata as key and text, keys in lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A message's bytes as gRPC carries them, and back.
grpc::ByteBuffer ToBuffer(const std::string& bytes);
std::string FromBuffer(const grpc::ByteBuffer& buffer);

// The payload of an absl::Status that holds the error details of a call as
// gRPC's standard error model carries them: an encoded google.rpc.Status,
// which gRPC sends as the "grpc-status-details-bin" trailer.
inline constexpr char kStatusDetailsPayload[] = "type.googleapis.com/google.rpc.Status";

// The same code and message as a gRPC status, with the payload
// kStatusDetailsPayload, if any, as its error details.
grpc::Status ToGrpc(const absl::Status& status);

// The same code and message as an absl::Status, with the error details, if
// any, as the payload kStatusDetailsPayload, as they came.
absl::Status FromGrpc(const grpc::Status& status);

// The payload kStatusDetailsPayload of `status`; empty when it has none.
std::string StatusDetails(const absl::Status& status);

// Drops everything the gRPC and Protocol Buffers libraries would log in this
// process: servers that see clients go away mid-handshake, or requests that
// do not decode, log noisily otherwise.  The client kit's
// zozurid::sdk::QuietLibraryLogging (zozurid/sdk/logging.h), whose contract
// holds: call it before any thread that uses them starts.  Idempotent.
void QuietLibraryLogging();

// Starts a thread that has Abseil measure the processor's clock rate, and
// returns it, to be joined.  Abseil's mutexes, which gRPC's are, need the
// rate the first time a thread queues on one; where the kernel does not
// export it (/sys/devices/system/cpu/cpu0/tsc_freq_khz, a file that few
// kernels have), they measure it then, sleeping 3 ms or more while they
// hold that mutex's queue, and every other thread that locks or unlocks the
// mutex meanwhile spins until the measurement ends.  Started before a
// process's gRPC servers, the measurement is done by the time any thread
// queues.  Once per process; a later call's thread ends at once.
std::thread MeasureClockRate();

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BASE_GRPC_UTIL_H_
