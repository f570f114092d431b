// The client of the TV OS service:
// package cloud.zozurid.apis.sys, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_TVOS_H_
#define ZOZURID_SDK_CLIENTS_TVOS_H_

#include "sys/tvos.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"

namespace zozurid::sdk::sys {
ZOZURID_CLIENT(sys, TvOS)
}  // namespace zozurid::sdk::sys

#endif  // ZOZURID_SDK_CLIENTS_TVOS_H_
