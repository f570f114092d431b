// The client of the user manager:
// package cloud.zozurid.apis.common, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_USER_MANAGER_H_
#define ZOZURID_SDK_CLIENTS_USER_MANAGER_H_

#include "common/users.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"

namespace zozurid::sdk::common {
ZOZURID_CLIENT(common, UserManager)
}  // namespace zozurid::sdk::common

#endif  // ZOZURID_SDK_CLIENTS_USER_MANAGER_H_
