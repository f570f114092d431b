// The client of the directory monitor:
// package cloud.zozurid.apis.sys, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_DIR_MONITOR_H_
#define ZOZURID_SDK_CLIENTS_DIR_MONITOR_H_

#include "sys/dirmon.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"
#include "zozurid/sdk/stream.h"

namespace zozurid::sdk::sys {
ZOZURID_CLIENT(sys, DirMonitor)
ZOZURID_STREAM(DirMonitor, FindNewStream)
}  // namespace zozurid::sdk::sys

#endif  // ZOZURID_SDK_CLIENTS_DIR_MONITOR_H_
