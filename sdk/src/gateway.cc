#include "zozurid/sdk/gateway.h"

#include <cstdlib>

#include "grpcpp/security/credentials.h"

namespace zozurid::sdk {
namespace {

// Dials the gateway: the target of VUZUZI_API_GATEWAY_ADDRESS in plain text
// when it is set and not empty, else the Unix socket with `cred`.
absl::StatusOr<std::shared_ptr<grpc::Channel>> dialConn(Deadline deadline,
                                                        const DialOption& cred) {
  const char* address = std::getenv(kGatewayAddressEnv);
  if (address != nullptr && address[0] != '\0') {
    return DialBlocking(address, grpc::InsecureChannelCredentials(), deadline);
  }
  return DialBlocking(kGatewaySocketTarget, cred.creds, deadline);
}

}  // namespace

APIGateway::APIGateway(std::shared_ptr<grpc::Channel> conn, DialOption cred)
    : Box(common::NewBoxServiceClient(conn)),
      Users(common::NewUserManagerClient(conn)),
      Devices(common::NewEndDeviceServiceClient(conn)),
      Permisions(common::NewPermissionManagerClient(conn)),
      PeripheralDevice(common::NewPeripheralDeviceServiceClient(conn)),
      ISCSIService(common::NewISCSIServiceClient(conn)),
      FileTransfer(common::NewFileTransferServiceClient(conn)),
      PkgManager(sys::NewPackageManagerClient(conn)),
      AccessControler(sys::NewAccessControlerServiceClient(conn)),
      Btrfs(sys::NewBtrfsUtilClient(conn)),
      DirMonitor(sys::NewDirMonitorClient(conn)),
      Message(common::NewMessageServiceClient(conn)),
      TvOS(sys::NewTvOSClient(conn)),
      Version(sys::NewVersionInfoServiceClient(conn)),
      conn_(std::move(conn)),
      cred_(std::move(cred)) {}

APIGateway::~APIGateway() { (void)Close(); }

absl::Status APIGateway::Close() {
  // The channel shuts down once its last holder lets go: the clients and
  // the record.
  Box.reset();
  Users.reset();
  Devices.reset();
  Permisions.reset();
  PeripheralDevice.reset();
  ISCSIService.reset();
  FileTransfer.reset();
  PkgManager.reset();
  AccessControler.reset();
  Btrfs.reset();
  DirMonitor.reset();
  Message.reset();
  TvOS.reset();
  Version.reset();
  conn_.reset();
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(Deadline deadline) {
  absl::StatusOr<DialOption> cred =
      BuildClientCredOption(kBoxCertFile, kAppKeyFile, kAppCertFile);
  if (!cred.ok()) return cred.status();
  absl::StatusOr<std::shared_ptr<grpc::Channel>> conn = dialConn(deadline, *cred);
  if (!conn.ok()) return conn.status();
  return std::make_unique<APIGateway>(std::move(*conn), std::move(*cred));
}

}  // namespace zozurid::sdk
