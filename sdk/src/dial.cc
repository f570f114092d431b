#include "zozurid/sdk/dial.h"

#include <chrono>

#include "absl/strings/str_cat.h"
#include "dial_internal.h"
#include "grpc/grpc.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/support/channel_arguments.h"

namespace zozurid::sdk {
namespace internal {

std::shared_ptr<grpc::Channel> NewChannel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds,
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
        interceptors) {
  grpc::ChannelArguments args;
  // A channel of its own subchannel pool never reuses a connection that
  // another channel of this process opened to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args,
                                                                 std::move(interceptors));
}

absl::Status WaitReady(const std::shared_ptr<grpc::Channel>& channel, const std::string& target,
                       Deadline deadline) {
  // A new channel starts idle. gRPC turns a target that it cannot use into
  // a channel that has failed from the start; waiting on it would only burn
  // the deadline.
  if (channel == nullptr || channel->GetState(false) != GRPC_CHANNEL_IDLE) {
    return absl::InvalidArgumentError(absl::StrCat("dial ", target, ": invalid target"));
  }
  // A deadline that has passed opens no connection: asking for the state
  // of the channel with WaitForConnected would start one.
  if (deadline <= std::chrono::steady_clock::now() ||
      !channel->WaitForConnected(deadline)) {
    return absl::DeadlineExceededError(kDeadlineExceeded);
  }
  return absl::OkStatus();
}

}  // namespace internal

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialBlocking(
    const std::string& target,
    const std::shared_ptr<grpc::ChannelCredentials>& creds, Deadline deadline) {
  std::shared_ptr<grpc::Channel> channel = internal::NewChannel(target, creds);
  absl::Status ready = internal::WaitReady(channel, target, deadline);
  if (!ready.ok()) return ready;
  return channel;
}

}  // namespace zozurid::sdk
