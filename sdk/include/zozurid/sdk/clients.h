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
#ifndef ZOZURID_SDK_CLIENTS_H_
#define ZOZURID_SDK_CLIENTS_H_

#include <memory>

#include "grpcpp/channel.h"
#include "grpcpp/support/sync_stream.h"
#include "zozurid/sdk/stream.h"

#include "common/box.grpc.pb.h"
#include "common/end_device.grpc.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "common/iscsi.grpc.pb.h"
#include "common/message.grpc.pb.h"
#include "common/peripheral_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "localdevice/notification.grpc.pb.h"
#include "localdevice/permission.grpc.pb.h"
#include "sys/btrfs.grpc.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/ingress.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/tvos.grpc.pb.h"
#include "sys/version.grpc.pb.h"

// Declares FooClient, NewFooClient and FooServer for the generated service
// `Service` of the package ZOZURID_PKG.
#define ZOZURID_CLIENT(Svc)                                          \
  using Svc##Client =                                                \
      ::cloud::zozurid::apis::ZOZURID_PKG::Svc::StubInterface;       \
  using Svc##Server = ::cloud::zozurid::apis::ZOZURID_PKG::Svc::Service; \
  inline std::unique_ptr<Svc##Client> New##Svc##Client(          \
      const std::shared_ptr<::grpc::ChannelInterface>& conn) {           \
    return ::cloud::zozurid::apis::ZOZURID_PKG::Svc::NewStub(conn);  \
  }

// Declares the reader Foo_BarClient and the sender Foo_BarServer of the
// server-stream RPC Bar of service Foo.
#define ZOZURID_STREAM(Svc, Rpc)                                           \
  using Svc##_##Rpc##Reply = ::zozurid::sdk::internal::StreamMethodTraits< \
      decltype(&Svc##Client::Rpc)>::ReplyType;                             \
  using Svc##_##Rpc##Client =                                              \
      ::zozurid::sdk::ServerStreamReader<Svc##_##Rpc##Reply>;              \
  using Svc##_##Rpc##Server = ::grpc::ServerWriter<Svc##_##Rpc##Reply>;

// Services of the box's API gateway, package cloud.zozurid.apis.common.
namespace zozurid::sdk::common {
#define ZOZURID_PKG common
ZOZURID_CLIENT(PermissionManager)
ZOZURID_CLIENT(EndDeviceService)
ZOZURID_CLIENT(BoxService)
ZOZURID_CLIENT(UserManager)
ZOZURID_CLIENT(PeripheralDeviceService)
ZOZURID_STREAM(PeripheralDeviceService, DeviceChanged)
ZOZURID_STREAM(PeripheralDeviceService, MountArchive)
ZOZURID_CLIENT(ISCSIService)
ZOZURID_CLIENT(FileTransferService)
ZOZURID_STREAM(FileTransferService, QueryQueue)
ZOZURID_STREAM(FileTransferService, QueryQueueStatistic)
ZOZURID_STREAM(FileTransferService, QueryQueueMessage)
ZOZURID_STREAM(FileTransferService, CreateTasks)
ZOZURID_STREAM(FileTransferService, QueryTask)
ZOZURID_STREAM(FileTransferService, SubscribeQueueMsg)
ZOZURID_CLIENT(MessageService)
ZOZURID_STREAM(MessageService, LatestMessage)
#undef ZOZURID_PKG
}  // namespace zozurid::sdk::common

// Services of the box's API gateway, package cloud.zozurid.apis.sys.
namespace zozurid::sdk::sys {
#define ZOZURID_PKG sys
ZOZURID_CLIENT(PackageManager)
ZOZURID_STREAM(PackageManager, SubscribeAppChange)
ZOZURID_CLIENT(AccessControlerService)
ZOZURID_CLIENT(UserSessionService)
ZOZURID_STREAM(UserSessionService, SubscribeEvent)
ZOZURID_CLIENT(BtrfsUtil)
ZOZURID_CLIENT(DirMonitor)
ZOZURID_STREAM(DirMonitor, FindNewStream)
ZOZURID_CLIENT(TvOS)
ZOZURID_CLIENT(VersionInfoService)
#undef ZOZURID_PKG
}  // namespace zozurid::sdk::sys

// Services of an end device's device API, package
// cloud.zozurid.apis.localdevice.
namespace zozurid::sdk::localdevice {
#define ZOZURID_PKG localdevice
ZOZURID_CLIENT(PermissionManager)
ZOZURID_CLIENT(NotificationService)
#undef ZOZURID_PKG
}  // namespace zozurid::sdk::localdevice

#undef ZOZURID_STREAM
#undef ZOZURID_CLIENT

#endif  // ZOZURID_SDK_CLIENTS_H_
