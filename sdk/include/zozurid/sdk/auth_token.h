// Device API auth tokens.
#ifndef ZOZURID_SDK_AUTH_TOKEN_H_
#define ZOZURID_SDK_AUTH_TOKEN_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "zozurid/sdk/dial.h"

namespace zozurid::sdk {

// A device API token as the device issued it.
struct AuthToken {
  std::string Token;                        // exactly as received, maybe empty
  absl::Time Deadline = absl::UnixEpoch();  // the epoch when none was given
};

// Asks the device API behind `conn` for a token: sends the box and
// application certificate files as read and the application key's signature
// over the serialNumber attribute of the application certificate's subject.
// Reads the credential files on every call; neither opens nor closes `conn`.
// The call carries `deadline` and nothing else. Errors of the files, the
// parsers, the signer and the call come back unchanged.
absl::StatusOr<AuthToken> RequestAuthToken(
    Deadline deadline, const std::shared_ptr<grpc::ChannelInterface>& conn);

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_AUTH_TOKEN_H_
