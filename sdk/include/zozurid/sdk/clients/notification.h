// The client of a device API's notification service:
// package cloud.zozurid.apis.localdevice, served by an end device's device API.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_NOTIFICATION_H_
#define ZOZURID_SDK_CLIENTS_NOTIFICATION_H_

#include "localdevice/notification.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"

namespace zozurid::sdk::localdevice {
ZOZURID_CLIENT(localdevice, NotificationService)
}  // namespace zozurid::sdk::localdevice

#endif  // ZOZURID_SDK_CLIENTS_NOTIFICATION_H_
