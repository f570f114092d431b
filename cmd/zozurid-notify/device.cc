#include "device.h"

#include "absl/strings/str_cat.h"
#include "grpcpp/client_context.h"
#include "localdevice/notification.pb.h"
#include "select.h"
#include "zozurid/sdk/auth_token.h"
#include "zozurid/sdk/clients/notification.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/gateway.h"

namespace zozurid::notify {

namespace {
constexpr char kTokenMetadataKey[] = "raz_dapi_auth_token";
}  // namespace

bool IsValidMetadataValue(absl::string_view token) {
  for (char c : token) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

absl::Status notifyDevice(sdk::Deadline deadline,
                          const std::string& device_api_url,
                          const Payload& payload) {
  absl::StatusOr<std::string> host = DeviceAPIHost(device_api_url);
  if (!host.ok()) return sdk::Wrap("parse device api url", host.status());
  if (host->empty()) {
    return absl::InvalidArgumentError("device api url has no host");
  }
  absl::StatusOr<sdk::DialOption> cred = sdk::BuildClientCredOption(
      sdk::kBoxCertFile, sdk::kAppKeyFile, sdk::kAppCertFile);
  if (!cred.ok()) return sdk::Wrap("build device tls credentials", cred.status());

  // The host part is dialled as a plain network address. Naming the DNS
  // resolver keeps an address such as "unix:80" from being read as a
  // target of another kind.
  const std::string target = absl::StrCat("dns:///", *host);

  absl::StatusOr<sdk::AuthToken> token;
  {
    absl::StatusOr<std::shared_ptr<grpc::Channel>> conn =
        sdk::DialBlocking(target, cred->creds, deadline);
    if (!conn.ok()) return sdk::Wrap("dial device api for auth", conn.status());
    token = sdk::RequestAuthToken(deadline, *conn);
    // Leaving the block releases the only hold on the first connection,
    // which closes it before the second dial.
  }
  if (!token.ok()) return sdk::Wrap("request device auth token", token.status());
  // gRPC aborts the process on a metadata value it cannot send, and the
  // token is the device's text: check it before it goes near a call.
  if (!IsValidMetadataValue(token->Token)) {
    return absl::InvalidArgumentError(
        "invalid device auth token: only printable ASCII can be sent as "
        "call metadata");
  }

  absl::StatusOr<std::shared_ptr<grpc::Channel>> conn =
      sdk::DialBlocking(target, cred->creds, deadline);
  if (!conn.ok()) return sdk::Wrap("dial device api", conn.status());

  ::cloud::zozurid::apis::localdevice::NotifyRequest request;
  request.set_title(payload.Title);
  request.set_body(payload.Body);
  if (!payload.DeeplinkURL.empty()) request.set_deeplink_url(payload.DeeplinkURL);

  grpc::ClientContext context;
  context.set_deadline(deadline);
  context.AddMetadata(kTokenMetadataKey, token->Token);
  ::cloud::zozurid::apis::localdevice::NotifyResponse reply;
  grpc::Status status = sdk::localdevice::NewNotificationServiceClient(*conn)
                            ->Notify(&context, request, &reply);
  return sdk::FromGrpc(status);
}

}  // namespace zozurid::notify
