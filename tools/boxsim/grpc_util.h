// gRPC glue shared by the fakes.

#ifndef ZOZURID_TOOLS_BOXSIM_GRPC_UTIL_H_
#define ZOZURID_TOOLS_BOXSIM_GRPC_UTIL_H_

#include <grpcpp/support/status.h>

#include "absl/status/status.h"

namespace boxsim {

// The same code and message as a gRPC status.
grpc::Status ToGrpc(const absl::Status& status);

// Drops everything the gRPC library would log in this process.  Servers that
// see clients go away mid-handshake log noisily otherwise.  Idempotent.
void QuietGrpcLogging();

}  // namespace boxsim

#endif  // ZOZURID_TOOLS_BOXSIM_GRPC_UTIL_H_
