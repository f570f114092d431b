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
    : Devices(common::NewEndDeviceServiceClient(conn)),
      Permisions(common::NewPermissionManagerClient(conn)),
      conn_(std::move(conn)),
      cred_(std::move(cred)) {}

APIGateway::~APIGateway() { (void)Close(); }

absl::Status APIGateway::Close() {
  // The channel shuts down once its last holder lets go: the clients and
  // the record.
  Devices.reset();
  Permisions.reset();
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
