// The client of a device API's permission manager:
// package cloud.zozurid.apis.localdevice, served by an end device's device API.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_DEVICE_PERMISSION_H_
#define ZOZURID_SDK_CLIENTS_DEVICE_PERMISSION_H_

#include "localdevice/permission.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"

namespace zozurid::sdk::localdevice {
ZOZURID_CLIENT(localdevice, PermissionManager)
}  // namespace zozurid::sdk::localdevice

#endif  // ZOZURID_SDK_CLIENTS_DEVICE_PERMISSION_H_
