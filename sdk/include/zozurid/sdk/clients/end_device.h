// The client of the end device service:
// package cloud.zozurid.apis.common, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_END_DEVICE_H_
#define ZOZURID_SDK_CLIENTS_END_DEVICE_H_

#include "common/end_device.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"

namespace zozurid::sdk::common {
ZOZURID_CLIENT(common, EndDeviceService)
}  // namespace zozurid::sdk::common

#endif  // ZOZURID_SDK_CLIENTS_END_DEVICE_H_
