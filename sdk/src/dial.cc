#include "zozurid/sdk/dial.h"

#include "absl/strings/str_cat.h"
#include "grpc/grpc.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/support/channel_arguments.h"

namespace zozurid::sdk {

absl::StatusOr<std::shared_ptr<grpc::Channel>> DialBlocking(
    const std::string& target,
    const std::shared_ptr<grpc::ChannelCredentials>& creds, Deadline deadline) {
  grpc::ChannelArguments args;
  // A channel of its own subchannel pool never reuses a connection that
  // another channel of this process opened to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, creds, args);
  // A new channel starts idle. gRPC turns a target that it cannot use into
  // a channel that has failed from the start; waiting on it would only burn
  // the deadline.
  if (channel == nullptr || channel->GetState(false) != GRPC_CHANNEL_IDLE) {
    return absl::InvalidArgumentError(
        absl::StrCat("dial ", target, ": invalid target"));
  }
  if (!channel->WaitForConnected(deadline)) {
    return absl::DeadlineExceededError(kDeadlineExceeded);
  }
  return channel;
}

}  // namespace zozurid::sdk
