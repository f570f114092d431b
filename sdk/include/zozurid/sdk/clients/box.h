// The client of the box service:
// package cloud.zozurid.apis.common, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_BOX_H_
#define ZOZURID_SDK_CLIENTS_BOX_H_

#include "common/box.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"

namespace zozurid::sdk::common {
ZOZURID_CLIENT(common, BoxService)
}  // namespace zozurid::sdk::common

#endif  // ZOZURID_SDK_CLIENTS_BOX_H_
