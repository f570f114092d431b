// Blocking dials of gRPC connections.
#ifndef ZOZURID_SDK_DIAL_H_
#define ZOZURID_SDK_DIAL_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "grpcpp/channel.h"
#include "grpcpp/security/credentials.h"
#include "zozurid/sdk/deadline.h"

namespace zozurid::sdk {

// A dial option: the transport security a connection uses.
struct DialOption {
  std::shared_ptr<grpc::ChannelCredentials> creds;
};

// Text of the error a dial or call gives back when its deadline passes.
inline constexpr char kDeadlineExceeded[] = "context deadline exceeded";

// Opens a connection to `target` (a gRPC target name) with `creds` and
// waits until it is ready. While the connection cannot be made (nothing
// listens, the handshake fails) gRPC keeps trying; the dial then fails with
// DeadlineExceeded(kDeadlineExceeded) once `deadline` passes. A target that
// gRPC refuses outright fails at once with InvalidArgument; otherwise a
// deadline that has already passed fails at once with DeadlineExceeded,
// without opening a connection.
//
// Every dial opens its own connection: connections are never shared with
// other channels of the process.
absl::StatusOr<std::shared_ptr<grpc::Channel>> DialBlocking(
    const std::string& target,
    const std::shared_ptr<grpc::ChannelCredentials>& creds, Deadline deadline);

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_DIAL_H_
