// PEM, X.509 and private-key handling of the kit, on OpenSSL.
#ifndef ZOZURID_SDK_SRC_PEM_H_
#define ZOZURID_SDK_SRC_PEM_H_

#include <memory>
#include <string>
#include "absl/strings/string_view.h"
#include <vector>

#include "absl/status/statusor.h"
#include "openssl/evp.h"
#include "openssl/x509.h"

namespace zozurid::sdk {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Reads a file whole. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
absl::StatusOr<std::string> ReadFile(const std::string& path);

// One decoded PEM block: its type label and its content.
struct PemBlock {
  std::string type;
  std::string der;
};

// Decodes every PEM block of `text`, in order; text around and between the
// blocks is skipped. Stops at the first block that does not decode.
std::vector<PemBlock> DecodePemBlocks(absl::string_view text);

// The certificate of the first PEM block of `pem`, whatever its label.
// Fails with "cannot load pem cert" when there is no block, or with the
// parser's error.
absl::StatusOr<X509Ptr> certFromPEM(absl::string_view pem);

// The Ed25519 or RSA private key of the first PEM block of `pem`: PKCS #8
// under "PRIVATE KEY", PKCS #1 under "RSA PRIVATE KEY".
absl::StatusOr<PkeyPtr> privateKeyFromPEM(absl::string_view pem);

// The key of `der` when it is, whole, the PKCS #8 form of an Ed25519 key;
// null otherwise, with OpenSSL's error queue as it was. The same key as
// OpenSSL's general decoding gives, at a fraction of the cost.
PkeyPtr Ed25519FromPkcs8(absl::string_view der);

// Parses DER as an X.509 certificate; the whole input must be used.
absl::StatusOr<X509Ptr> ParseCertificate(absl::string_view der);

// The value of the last serialNumber attribute (2.5.4.5) of the subject of
// `cert`, as UTF-8 when its string type converts, otherwise its bytes as
// they stand; empty when the subject has none.
std::string SubjectSerialNumber(X509* cert);

// Signs `message` itself with no digest step: pure Ed25519, or RSASSA
// PKCS #1 v1.5 with the message in place of the DigestInfo.
absl::StatusOr<std::string> SignRaw(EVP_PKEY* key, absl::string_view message);

// PEM encodings of a certificate and of a private key (PKCS #8).
std::string CertToPem(X509* cert);
std::string KeyToPem(EVP_PKEY* key);

// The reason of the latest OpenSSL error, in lower case; clears the queue.
std::string OpenSslReason(absl::string_view fallback);

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_SRC_PEM_H_
