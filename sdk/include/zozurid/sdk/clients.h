// Clients of the platform services, named after their services.
//
// Each client is the generated stub of its service: `FooClient` is the
// stub interface of service Foo and `NewFooClient(conn)` makes one over a
// connection. A client holds only the connection, which it shares and does
// not own, and may be used from several threads at once. A unary operation
// takes a grpc::ClientContext (deadline, metadata), the request and the
// reply to fill, and gives back the call's status unchanged; it adds no
// metadata, deadline or retry of its own.
//
// A server-stream RPC Bar of Foo has a reader type Foo_BarClient (see
// stream.h; open one with OpenStream) and, for servers, a sender type
// Foo_BarServer. `FooServer` is the generated server interface of Foo.
//
// This header brings every client. A program that needs only some includes
// their own headers instead and compiles only those services' generated
// code: zozurid/sdk/clients/file_transfer.h, .../end_device.h and so on,
// one per service (access_controler.h holds the user sessions as well;
// device_permission.h and notification.h are a device API's).
#ifndef ZOZURID_SDK_CLIENTS_H_
#define ZOZURID_SDK_CLIENTS_H_

#include "zozurid/sdk/clients/access_controler.h"
#include "zozurid/sdk/clients/box.h"
#include "zozurid/sdk/clients/btrfs.h"
#include "zozurid/sdk/clients/device_permission.h"
#include "zozurid/sdk/clients/dir_monitor.h"
#include "zozurid/sdk/clients/end_device.h"
#include "zozurid/sdk/clients/file_transfer.h"
#include "zozurid/sdk/clients/iscsi.h"
#include "zozurid/sdk/clients/message.h"
#include "zozurid/sdk/clients/notification.h"
#include "zozurid/sdk/clients/package_manager.h"
#include "zozurid/sdk/clients/peripheral_device.h"
#include "zozurid/sdk/clients/permission_manager.h"
#include "zozurid/sdk/clients/tvos.h"
#include "zozurid/sdk/clients/user_manager.h"
#include "zozurid/sdk/clients/version.h"

#endif  // ZOZURID_SDK_CLIENTS_H_
