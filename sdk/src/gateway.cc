#include "zozurid/sdk/gateway.h"

#include <cstdlib>
#include <vector>

#include "call_registry.h"
#include "dial_internal.h"
#include "grpcpp/security/credentials.h"

namespace zozurid::sdk {

APIGateway::APIGateway(const std::string& target,
                       const std::shared_ptr<grpc::ChannelCredentials>& creds, DialOption cred)
    : calls_(std::make_shared<internal::CallRegistry>()), cred_(std::move(cred)) {
  // The channel carries the interceptor that lets Close reach its calls.
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> tracking;
  tracking.push_back(internal::CallRegistry::Interceptors(calls_));
  conn_ = internal::NewChannel(target, creds, std::move(tracking));
  Box = common::NewBoxServiceClient(conn_);
  Users = common::NewUserManagerClient(conn_);
  Devices = common::NewEndDeviceServiceClient(conn_);
  Permisions = common::NewPermissionManagerClient(conn_);
  PeripheralDevice = common::NewPeripheralDeviceServiceClient(conn_);
  ISCSIService = common::NewISCSIServiceClient(conn_);
  FileTransfer = common::NewFileTransferServiceClient(conn_);
  PkgManager = sys::NewPackageManagerClient(conn_);
  AccessControler = sys::NewAccessControlerServiceClient(conn_);
  Btrfs = sys::NewBtrfsUtilClient(conn_);
  DirMonitor = sys::NewDirMonitorClient(conn_);
  Message = common::NewMessageServiceClient(conn_);
  TvOS = sys::NewTvOSClient(conn_);
  Version = sys::NewVersionInfoServiceClient(conn_);
}

APIGateway::~APIGateway() { Close(); }

void APIGateway::Close() {
  // The channel itself goes with the record and the calls' contexts, its
  // last holders; until then it carries nothing more.
  calls_->Close();
}

absl::StatusOr<std::unique_ptr<APIGateway>> DialAPIGateway(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds,
    DialOption cred, Deadline deadline) {
  auto gateway = std::make_unique<APIGateway>(target, creds, std::move(cred));
  absl::Status ready = internal::WaitReady(gateway->conn_, target, deadline);
  if (!ready.ok()) return ready;
  return gateway;
}

absl::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(Deadline deadline) {
  absl::StatusOr<DialOption> cred =
      BuildClientCredOption(kBoxCertFile, kAppKeyFile, kAppCertFile);
  if (!cred.ok()) return cred.status();
  // The target of VUZUZI_API_GATEWAY_ADDRESS in plain text when it is set
  // and not empty, else the Unix socket with mutual TLS.
  const char* address = std::getenv(kGatewayAddressEnv);
  if (address != nullptr && address[0] != '\0') {
    return DialAPIGateway(address, grpc::InsecureChannelCredentials(), std::move(*cred),
                          deadline);
  }
  std::shared_ptr<grpc::ChannelCredentials> creds = cred->creds;
  return DialAPIGateway(kGatewaySocketTarget, creds, std::move(*cred), deadline);
}

}  // namespace zozurid::sdk
