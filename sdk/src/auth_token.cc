/*
 * Trades the credential files for an auth token over a channel that the caller already has.
 * genRequestAuthTokenRequest reads and parses the files and signs the certificate's serialNumber,
 * which shows that the sender holds the application key without sending it. RequestAuthToken
 * builds that request before it makes the client, so a bad credential file fails without a call,
 * then turns the reply into an AuthToken.
 */
#include "zozurid/sdk/auth_token.h"

#include "auth_token_internal.h"
#include "grpcpp/client_context.h"
#include "openssl/crypto.h"
#include "pem.h"
#include "zozurid/sdk/clients/device_permission.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/gateway.h"

namespace zozurid::sdk {

namespace localdevice_pb = ::cloud::zozurid::apis::localdevice;

absl::StatusOr<localdevice_pb::RequestAuthTokenRequest> genRequestAuthTokenRequest() {
  absl::StatusOr<std::string> box_cert = ReadFile(kBoxCertFile);
  if (!box_cert.ok()) return box_cert.status();
  absl::StatusOr<std::string> app_cert = ReadFile(kAppCertFile);
  if (!app_cert.ok()) return app_cert.status();
  absl::StatusOr<std::string> key_text = ReadFile(kAppKeyFile);
  if (!key_text.ok()) return key_text.status();

  absl::StatusOr<X509Ptr> cert = certFromPEM(*app_cert);
  // The key text is already in memory here, so this early return wipes it too.
  if (!cert.ok()) {
    OPENSSL_cleanse(key_text->data(), key_text->size());
    return cert.status();
  }
  absl::StatusOr<PkeyPtr> key = privateKeyFromPEM(*key_text);
  // Wiped before the result is looked at, so that a key that fails to parse leaves no text behind
  // either.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!key.ok()) return key.status();

  absl::StatusOr<std::string> signature =
      SignRaw(key->get(), SubjectSerialNumber(cert->get()));
  if (!signature.ok()) return signature.status();

  localdevice_pb::RequestAuthTokenRequest request;
  request.set_box_cert(std::move(*box_cert));
  request.set_app_cert(std::move(*app_cert));
  request.set_signature(std::move(*signature));
  return request;
}

absl::StatusOr<AuthToken> RequestAuthToken(
    Deadline deadline, const std::shared_ptr<grpc::ChannelInterface>& conn) {
  absl::StatusOr<localdevice_pb::RequestAuthTokenRequest> request =
      genRequestAuthTokenRequest();
  if (!request.ok()) return request.status();

  std::unique_ptr<localdevice::PermissionManagerClient> client =
      localdevice::NewPermissionManagerClient(conn);
  grpc::ClientContext context;
  context.set_deadline(deadline);
  localdevice_pb::RequestAuthTokenResponse reply;
  grpc::Status status = client->RequestAuthToken(&context, *request, &reply);
  if (!status.ok()) return FromGrpc(status);

  AuthToken token;
  token.Token = reply.token();
  // A reply without a deadline leaves token.Deadline at its default.
  if (reply.has_deadline()) {
    // Seconds and nanos add up: 10 and 500000000 give 10.5 seconds after the Unix epoch.
    token.Deadline = absl::FromUnixSeconds(reply.deadline().seconds()) +
                     absl::Nanoseconds(reply.deadline().nanos());
  }
  return token;
}

}  // namespace zozurid::sdk
