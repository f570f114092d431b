// The client of the message service:
// package cloud.zozurid.apis.common, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_MESSAGE_H_
#define ZOZURID_SDK_CLIENTS_MESSAGE_H_

#include "common/message.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"
#include "zozurid/sdk/stream.h"

namespace zozurid::sdk::common {
ZOZURID_CLIENT(common, MessageService)
ZOZURID_STREAM(MessageService, LatestMessage)
}  // namespace zozurid::sdk::common

#endif  // ZOZURID_SDK_CLIENTS_MESSAGE_H_
