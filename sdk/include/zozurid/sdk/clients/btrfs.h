// The client of the Btrfs utility:
// package cloud.zozurid.apis.sys, served by the box's API gateway.
// See zozurid/sdk/clients.h for what a client is.
#ifndef ZOZURID_SDK_CLIENTS_BTRFS_H_
#define ZOZURID_SDK_CLIENTS_BTRFS_H_

#include "sys/btrfs.grpc.pb.h"
#include "zozurid/sdk/clients/declare.h"

namespace zozurid::sdk::sys {
ZOZURID_CLIENT(sys, BtrfsUtil)
}  // namespace zozurid::sdk::sys

#endif  // ZOZURID_SDK_CLIENTS_BTRFS_H_
