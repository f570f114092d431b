// The client of the file transfer service:
// package cloud.zozurid.apis.common, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_FILE_TRANSFER_H_
#define ZOZURID_SDK_CLIENTS_FILE_TRANSFER_H_

#include "common/filetrans.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"
#include "zozurid/sdk/stream.h"

namespace zozurid::sdk::common {
ZOZURID_CLIENT(common, FileTransferService)
ZOZURID_STREAM(FileTransferService, QueryQueue)
ZOZURID_STREAM(FileTransferService, QueryQueueStatistic)
ZOZURID_STREAM(FileTransferService, QueryQueueMessage)
ZOZURID_STREAM(FileTransferService, CreateTasks)
ZOZURID_STREAM(FileTransferService, QueryTask)
ZOZURID_STREAM(FileTransferService, SubscribeQueueMsg)
}  // namespace zozurid::sdk::common

#endif  // ZOZURID_SDK_CLIENTS_FILE_TRANSFER_H_
