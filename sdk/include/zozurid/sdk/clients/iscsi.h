// The client of the iSCSI service:
// package cloud.zozurid.apis.common, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_ISCSI_H_
#define ZOZURID_SDK_CLIENTS_ISCSI_H_

#include "common/iscsi.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"

namespace zozurid::sdk::common {
ZOZURID_CLIENT(common, ISCSIService)
}  // namespace zozurid::sdk::common

#endif  // ZOZURID_SDK_CLIENTS_ISCSI_H_
