// The client of the access controller and the user sessions:
// package cloud.zozurid.apis.sys, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_ACCESS_CONTROLER_H_
#define ZOZURID_SDK_CLIENTS_ACCESS_CONTROLER_H_

#include "sys/ingress.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"
#include "zozurid/sdk/stream.h"

namespace zozurid::sdk::sys {
ZOZURID_CLIENT(sys, AccessControlerService)
ZOZURID_CLIENT(sys, UserSessionService)
ZOZURID_STREAM(UserSessionService, SubscribeEvent)
}  // namespace zozurid::sdk::sys

#endif  // ZOZURID_SDK_CLIENTS_ACCESS_CONTROLER_H_
