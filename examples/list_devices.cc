// list-devices: lists a user's end devices through the box's API gateway
// and, given a device id, sends that device a notification.
//
//   list-devices UID [DEVICE_ID]
//
// What this shows:
//   - NewAPIGateway dials the gateway with the application's credentials
//     (the Unix socket with mutual TLS, or VUZUZI_API_GATEWAY_ADDRESS);
//   - a unary call through one of the gateway's clients (Devices);
//   - how a device is notified: a token from the device's own API
//     (RequestAuthToken), then Notify with that token in the call metadata.
//
// Exit status: 0 when the devices were listed (and the device notified),
// 1 on an error, 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/end_device.pb.h"
#include "grpcpp/client_context.h"
#include "localdevice/notification.pb.h"
#include "zozurid/sdk/auth_token.h"
#include "zozurid/sdk/clients.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/gateway.h"

namespace sdk = zozurid::sdk;
namespace common = cloud::zozurid::apis::common;
namespace localdevice = cloud::zozurid::apis::localdevice;

namespace {

// The host:port of a device API URL such as "https://192.168.1.20:8443/".
// The gateway reports device APIs as URLs; gRPC dials host:port.
std::string HostPort(const std::string& url) {
  std::string::size_type start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  return url.substr(start, url.find('/', start) - start);
}

// Notifies one device: the device grants a token to this application (over
// its own mutual-TLS connection), and Notify carries that token.
absl::Status Notify(sdk::Deadline deadline, const common::EndDevice& device) {
  // The same credential files as the gateway's; the device's certificate
  // is checked against the box's CA and the dialled host.
  absl::StatusOr<sdk::DialOption> cred =
      sdk::BuildClientCredOption(sdk::kBoxCertFile, sdk::kAppKeyFile, sdk::kAppCertFile);
  if (!cred.ok()) return cred.status();
  // "dns:///" keeps the address a network address whatever it looks like.
  std::string target = "dns:///" + HostPort(device.device_api_url());
  absl::StatusOr<std::shared_ptr<grpc::Channel>> conn =
      sdk::DialBlocking(target, cred->creds, deadline);
  if (!conn.ok()) return sdk::Wrap("dial device api", conn.status());

  absl::StatusOr<sdk::AuthToken> token = sdk::RequestAuthToken(deadline, *conn);
  if (!token.ok()) return sdk::Wrap("request auth token", token.status());

  localdevice::NotifyRequest request;
  request.set_title("Hello from an example");
  request.set_body("Sent through the Zozurid client kit.");
  localdevice::NotifyResponse reply;
  grpc::ClientContext context;
  context.set_deadline(deadline);
  context.AddMetadata("raz_dapi_auth_token", token->Token);
  return sdk::FromGrpc(
      sdk::localdevice::NewNotificationServiceClient(*conn)->Notify(&context, request, &reply));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: list-devices UID [DEVICE_ID]\n");
    return 2;
  }
  const std::string uid = argv[1];
  // One deadline bounds every dial and call of this run.
  const sdk::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);

  absl::StatusOr<std::unique_ptr<sdk::APIGateway>> gateway = sdk::NewAPIGateway(deadline);
  if (!gateway.ok()) {
    std::fprintf(stderr, "connect to the gateway: %s\n",
                 std::string(gateway.status().message()).c_str());
    return 1;
  }

  common::ListEndDeviceRequest request;
  request.set_uid(uid);
  common::ListEndDeviceReply reply;
  grpc::ClientContext context;
  context.set_deadline(deadline);
  grpc::Status status = (*gateway)->Devices->ListEndDevices(&context, request, &reply);
  if (!status.ok()) {
    // FromGrpc gives the code's name with the server's text.
    std::fprintf(stderr, "list devices: %s\n", std::string(sdk::FromGrpc(status).message()).c_str());
    return 1;
  }

  const common::EndDevice* chosen = nullptr;
  for (const common::EndDevice& d : reply.devices()) {
    // The schema spells the id field "unique_deivce_id".
    std::printf("%-16s %-20s %s %s\n", d.unique_deivce_id().c_str(),
                (d.remark_name().empty() ? d.name() : d.remark_name()).c_str(),
                d.is_online() ? "online " : "offline", d.device_api_url().c_str());
    if (argc == 3 && d.unique_deivce_id() == argv[2]) chosen = &d;
  }
  if (argc == 3) {
    if (chosen == nullptr) {
      std::fprintf(stderr, "user %s has no device %s\n", uid.c_str(), argv[2]);
      return 1;
    }
    if (absl::Status s = Notify(deadline, *chosen); !s.ok()) {
      std::fprintf(stderr, "notify %s: %s\n", argv[2], std::string(s.message()).c_str());
      return 1;
    }
    std::printf("notified %s\n", argv[2]);
  }
  (*gateway)->Close();  // ends any call still in flight
  return 0;
}
