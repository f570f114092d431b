// Test-time public key infrastructure of a fake box.
//
// Everything here is made in memory with fresh keys on every call: a box
// certificate authority, the server certificates of the API gateway and of
// the end devices, the application's client certificate and key, and a few
// deliberately wrong certificates for negative tests.  Certificates and keys
// are handed out as PEM text, ready to be written to files or given to gRPC.
//
// All functions are thread-safe.  Errors are returned, never thrown.

#ifndef ZOZURID_BOXSIM_BOX_PKI_H_
#define ZOZURID_BOXSIM_BOX_PKI_H_

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace boxsim {

enum class KeyType {
  kEd25519,
  kRsa2048,
  kEcP256,  // ECDSA on P-256
};

enum class KeyFormat {
  kPkcs8,  // "PRIVATE KEY"
  kPkcs1,  // "RSA PRIVATE KEY"; RSA keys only
};

// A certificate with its private key, both PEM.
struct CertKey {
  std::string cert_pem;  // one CERTIFICATE block
  std::string key_pem;   // unencrypted private key
};

// What a server certificate is valid for.
struct ServerNames {
  std::vector<std::string> dns;  // DNS subjectAltNames
  std::vector<std::string> ips;  // IP subjectAltNames, textual ("::1")
};

// The application's client certificate.
struct AppCertOptions {
  std::string common_name = "zirozozad";
  // serialNumber attributes (2.5.4.5) of the subject, in order.  Empty means
  // the subject has none.  Texts limited to the PrintableString alphabet are
  // encoded as PrintableString, all others as UTF8String.
  std::vector<std::string> serial_numbers = {"APP-0001-ZRZ"};
  KeyType key_type = KeyType::kEd25519;
  KeyFormat key_format = KeyFormat::kPkcs8;
};

// A self-signed certificate authority that can issue certificates.
// Copyable; copies share the same key.
class Authority {
 public:
  // Makes a fresh CA with a `key_type` key and the given common name.
  static absl::StatusOr<Authority> Create(std::string_view common_name,
                                          KeyType key_type = KeyType::kEcP256);

  const std::string& cert_pem() const { return cert_pem_; }

  // Issues a TLS server certificate (`key_type` key, PKCS#8) for `names`.
  absl::StatusOr<CertKey> IssueServer(std::string_view common_name,
                                      const ServerNames& names,
                                      KeyType key_type = KeyType::kEcP256) const;

  // Issues a TLS client certificate for the application.
  absl::StatusOr<CertKey> IssueApp(const AppCertOptions& options) const;

 private:
  struct State;
  explicit Authority(std::shared_ptr<const State> state, std::string pem)
      : state_(std::move(state)), cert_pem_(std::move(pem)) {}

  std::shared_ptr<const State> state_;
  std::string cert_pem_;
};

// Everything a test box needs.
struct Pki {
  Authority box_ca;
  Authority foreign_ca;       // unrelated to the box; nothing trusts it
  CertKey gateway;            // by box_ca, DNS:localhost
  CertKey device;             // by box_ca, DNS:localhost, IP:127.0.0.1, IP:::1
  CertKey device_foreign;     // like `device`, but issued by foreign_ca
  CertKey device_wrong_name;  // by box_ca, only DNS:wrong-name.invalid
  CertKey app;                // by box_ca, per AppCertOptions

  // The contents of the three credential files.
  std::string box_crt() const { return box_ca.cert_pem(); }
  std::string app_crt() const { return app.cert_pem; }
  std::string app_key() const { return app.key_pem; }
};

// Makes a complete PKI with a fresh box CA.
absl::StatusOr<Pki> MakePki(const AppCertOptions& app = {});

// Writes box.crt, app.crt and app.key into `dir`, creating `dir` (and its
// parents) when missing.  Existing files are replaced.
absl::Status WriteCredentials(const Pki& pki, const std::filesystem::path& dir);

// Returns the UTF-8 value of the last serialNumber attribute (2.5.4.5) of the
// subject of the first certificate in `pem`; empty when there is none.
absl::StatusOr<std::string> SubjectSerialNumber(std::string_view pem);

// Signs `message` the way an application signs a device token request:
// Ed25519 pure, or RSA PKCS#1 v1.5 block type 1 over the raw message with no
// digest and no DigestInfo.  `key_pem` may be PKCS#8 or PKCS#1.
absl::StatusOr<std::string> SignRaw(std::string_view key_pem,
                                    std::string_view message);

// Checks that the first certificate of `chain_pem` chains, through the
// further certificates of `chain_pem`, to a certificate of `roots_pem`, and
// that it may serve as a TLS client certificate.  PERMISSION_DENIED with the
// verifier's reason when it does not.
absl::Status VerifyClientChain(std::string_view chain_pem, std::string_view roots_pem);

// Verifies a signature made by SignRaw with the public key of the first
// certificate in `cert_pem`.  Returns PERMISSION_DENIED on a bad signature.
absl::Status VerifyRaw(std::string_view cert_pem, std::string_view message,
                       std::string_view signature);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_PKI_H_
