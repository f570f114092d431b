// Clients of the platform services, named after their services.
//
// Each client is the generated stub of its service: `FooClient` is the
// stub interface of service Foo and `NewFooClient(conn)` makes one over a
// connection. A client holds only the connection, which it shares and does
// not own; every operation takes a grpc::ClientContext (deadline, metadata),
// the request and the reply, and gives back the call's status unchanged.
#ifndef ZOZURID_SDK_CLIENTS_H_
#define ZOZURID_SDK_CLIENTS_H_

#include <memory>

#include "grpcpp/channel.h"

#include "common/end_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "localdevice/notification.grpc.pb.h"
#include "localdevice/permission.grpc.pb.h"

// Declares FooClient and NewFooClient for the generated service `Service`.
#define ZOZURID_CLIENT(Service)                                         \
  using Service##Client = ::cloud::zozurid::apis::ZOZURID_PKG::Service:: \
      StubInterface;                                                   \
  inline std::unique_ptr<Service##Client> New##Service##Client(         \
      const std::shared_ptr<::grpc::ChannelInterface>& conn) {          \
    return ::cloud::zozurid::apis::ZOZURID_PKG::Service::NewStub(conn); \
  }

// Services of the box's API gateway, package cloud.zozurid.apis.common.
namespace zozurid::sdk::common {
#define ZOZURID_PKG common
ZOZURID_CLIENT(PermissionManager)
ZOZURID_CLIENT(EndDeviceService)
#undef ZOZURID_PKG
}  // namespace zozurid::sdk::common

// Services of an end device's device API, package
// cloud.zozurid.apis.localdevice.
namespace zozurid::sdk::localdevice {
#define ZOZURID_PKG localdevice
ZOZURID_CLIENT(PermissionManager)
ZOZURID_CLIENT(NotificationService)
#undef ZOZURID_PKG
}  // namespace zozurid::sdk::localdevice

#undef ZOZURID_CLIENT

#endif  // ZOZURID_SDK_CLIENTS_H_
