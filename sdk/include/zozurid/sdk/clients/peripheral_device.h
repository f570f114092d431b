// The client of the peripheral device service:
// package cloud.zozurid.apis.common, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_PERIPHERAL_DEVICE_H_
#define ZOZURID_SDK_CLIENTS_PERIPHERAL_DEVICE_H_

#include "common/peripheral_device.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"
#include "zozurid/sdk/stream.h"

namespace zozurid::sdk::common {
ZOZURID_CLIENT(common, PeripheralDeviceService)
ZOZURID_STREAM(PeripheralDeviceService, DeviceChanged)
ZOZURID_STREAM(PeripheralDeviceService, MountArchive)
}  // namespace zozurid::sdk::common

#endif  // ZOZURID_SDK_CLIENTS_PERIPHERAL_DEVICE_H_
