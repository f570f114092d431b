// The client of the gateway's permission manager:
// package cloud.zozurid.apis.common, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_PERMISSION_MANAGER_H_
#define ZOZURID_SDK_CLIENTS_PERMISSION_MANAGER_H_

#include "common/security_context.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"

namespace zozurid::sdk::common {
ZOZURID_CLIENT(common, PermissionManager)
}  // namespace zozurid::sdk::common

#endif  // ZOZURID_SDK_CLIENTS_PERMISSION_MANAGER_H_
