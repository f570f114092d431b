// The client of the package manager:
// package cloud.zozurid.apis.sys, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_PACKAGE_MANAGER_H_
#define ZOZURID_SDK_CLIENTS_PACKAGE_MANAGER_H_

#include "sys/package_manager.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"
#include "zozurid/sdk/stream.h"

namespace zozurid::sdk::sys {
ZOZURID_CLIENT(sys, PackageManager)
ZOZURID_STREAM(PackageManager, SubscribeAppChange)
}  // namespace zozurid::sdk::sys

#endif  // ZOZURID_SDK_CLIENTS_PACKAGE_MANAGER_H_
