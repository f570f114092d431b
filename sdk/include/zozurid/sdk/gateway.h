// The connection to the box's API gateway.
#ifndef ZOZURID_SDK_GATEWAY_H_
#define ZOZURID_SDK_GATEWAY_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "grpcpp/channel.h"
#include "zozurid/sdk/clients.h"
#include "zozurid/sdk/dial.h"

namespace zozurid::sdk {

// The application's credential files: PEM, read afresh whenever needed and
// never written.
inline constexpr char kBoxCertFile[] = "/vuzuzi/run/certs/box.crt";
inline constexpr char kAppCertFile[] = "/vuzuzi/run/certs/app.crt";
inline constexpr char kAppKeyFile[] = "/vuzuzi/run/certs/app.key";

// The gateway's default target, and the environment variable that, when set
// and not empty, names a target to dial without transport security instead.
inline constexpr char kGatewaySocketTarget[] =
    "unix:///vuzuzi/run/sys/raz-apis.socket";
inline constexpr char kGatewayAddressEnv[] = "VUZUZI_API_GATEWAY_ADDRESS";

// Builds the mutual-TLS dial option from three PEM files, given in this
// order: the trusted root certificates, the client's private key and the
// client's certificate chain (leaf first). Fails, in this order, when the
// certificate file cannot be read or holds no certificate, when the key
// file cannot be read or holds no usable key, when the key does not match
// the leaf certificate, when the root file cannot be read, and when the root
// file holds no certificate that parses. Nothing is kept: every call reads
// the files again.
//
// Connections made with the option verify the server's chain against the
// roots and match the server's certificate against the dialled host name
// (for a Unix socket target, "localhost").
absl::StatusOr<DialOption> BuildClientCredOption(const std::string& root_file,
                                                 const std::string& key_file,
                                                 const std::string& cert_file);

namespace internal {
class CallRegistry;
}  // namespace internal

// The gateway record: one connection and the fourteen service clients
// that share it. Made complete or not at all, and never changed afterwards;
// it and its clients may be used from several threads at once.
class APIGateway {
 public:
  // Makes the record over a new connection to the gRPC target `target`
  // with transport security `creds`, keeping `cred` as its dial option. The
  // connection is made when the first call needs it; NewAPIGateway and
  // DialAPIGateway wait until it is ready instead.
  APIGateway(const std::string& target,
             const std::shared_ptr<grpc::ChannelCredentials>& creds, DialOption cred);
  APIGateway(const APIGateway&) = delete;
  APIGateway& operator=(const APIGateway&) = delete;
  // Closes the connection.
  ~APIGateway();

  // Closes the connection: every call and stream in flight on it ends at
  // once with CANCELLED "connection closed", and every later call through
  // any of the clients fails at once with that status, without reaching
  // the network. The clients stay in place. Closing cannot fail, so there
  // is nothing to report. Safe while other threads call, and more than once.
  // gRPC C++ cannot close a channel that others hold, so its socket goes
  // only with the record; nothing is sent on it after Close.
  void Close();

  std::unique_ptr<common::BoxServiceClient> Box;
  std::unique_ptr<common::UserManagerClient> Users;
  std::unique_ptr<common::EndDeviceServiceClient> Devices;
  std::unique_ptr<common::PermissionManagerClient> Permisions;
  std::unique_ptr<common::PeripheralDeviceServiceClient> PeripheralDevice;
  std::unique_ptr<common::ISCSIServiceClient> ISCSIService;
  std::unique_ptr<common::FileTransferServiceClient> FileTransfer;
  std::unique_ptr<sys::PackageManagerClient> PkgManager;
  std::unique_ptr<sys::AccessControlerServiceClient> AccessControler;
  std::unique_ptr<sys::BtrfsUtilClient> Btrfs;
  std::unique_ptr<sys::DirMonitorClient> DirMonitor;
  std::unique_ptr<common::MessageServiceClient> Message;
  std::unique_ptr<sys::TvOSClient> TvOS;
  std::unique_ptr<sys::VersionInfoServiceClient> Version;

 private:
  friend absl::StatusOr<std::unique_ptr<APIGateway>> DialAPIGateway(
      const std::string&, const std::shared_ptr<grpc::ChannelCredentials>&, DialOption,
      Deadline);

  std::shared_ptr<internal::CallRegistry> calls_;  // the calls on conn_
  std::shared_ptr<grpc::Channel> conn_;
  DialOption cred_;
};

// Dials `target` with `creds` as DialBlocking does, waiting until the
// connection is ready or `deadline` passes, and makes the record over it
// with `cred` as its dial option. For a gateway at an address of the
// program's own; NewAPIGateway finds the box's.
absl::StatusOr<std::unique_ptr<APIGateway>> DialAPIGateway(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds,
    DialOption cred, Deadline deadline);

// Builds the mutual-TLS option from the credential files and dials the
// gateway, waiting until the connection is ready or `deadline` passes: the
// Unix socket with mutual TLS, or the target named by
// VUZUZI_API_GATEWAY_ADDRESS in plain text (the credential files must be
// valid in both cases). Errors are given back without a prefix of the kit.
absl::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(Deadline deadline);

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_GATEWAY_H_
