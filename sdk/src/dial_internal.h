// The two halves of a blocking dial, for dials that add interceptors.
#ifndef ZOZURID_SDK_SRC_DIAL_INTERNAL_H_
#define ZOZURID_SDK_SRC_DIAL_INTERNAL_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "grpcpp/channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/client_interceptor.h"
#include "zozurid/sdk/deadline.h"

namespace zozurid::sdk::internal {

// A new channel to `target` with its own connections and `interceptors`,
// not yet connected.
std::shared_ptr<grpc::Channel> NewChannel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds,
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
        interceptors = {});

// Waits until `channel`, new and made by NewChannel for `target`, is ready;
// the errors are DialBlocking's.
absl::Status WaitReady(const std::shared_ptr<grpc::Channel>& channel, const std::string& target,
                       Deadline deadline);

}  // namespace zozurid::sdk::internal

#endif  // ZOZURID_SDK_SRC_DIAL_INTERNAL_H_
