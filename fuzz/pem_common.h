// Checks shared by the PEM fuzz targets.
#ifndef ZOZURID_FUZZ_PEM_COMMON_H_
#define ZOZURID_FUZZ_PEM_COMMON_H_

#include <string>

#include "check.h"
#include "openssl/err.h"
#include "openssl/x509.h"
#include "pem.h"

namespace zozurid::fuzz {

// With a null start pointer i2d_X509 allocates the buffer itself and leaves it to the caller,
// hence the copy and OPENSSL_free. The length check has to come first, since a negative length
// cast to size_t would become a huge size.
inline std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  FUZZ_CHECK(len >= 0, "i2d_X509 fails");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
inline bool StartsWith(absl::string_view s, absl::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// certFromPEM and privateKeyFromPEM on `pem`, whose first PEM block, when
// there is one, is `first`. Gives the key, or null.
inline sdk::PkeyPtr CheckPem(const std::string& pem, const sdk::PemBlock* first) {
  using namespace zozurid::sdk;
  absl::StatusOr<X509Ptr> cert = certFromPEM(pem);
  absl::StatusOr<PkeyPtr> key = privateKeyFromPEM(pem);
  FUZZ_CHECK(cert.ok() || !cert.status().message().empty(), "empty cert error");
  FUZZ_CHECK(key.ok() || !key.status().message().empty(), "empty key error");
  // This must stay ahead of the OpenSSL calls below, so that an error found here can only come
  // from the two loaders or from before this call. It holds for failed loads too.
  FUZZ_CHECK(ERR_peek_error() == 0, "OpenSSL error queue left non-empty");

  if (first == nullptr) {
    FUZZ_CHECK(!cert.ok() && cert.status().message() == "cannot load pem cert",
               "certificate without a PEM block");
    FUZZ_CHECK(!key.ok() && key.status().message() == "cannot parse private key",
               "key without a PEM block");
    return nullptr;
  }

  // The label is not consulted: a certificate's DER under "PRIVATE KEY" must load through
  // certFromPEM just as it does here.
  absl::StatusOr<X509Ptr> direct = ParseCertificate(first->der);
  FUZZ_CHECK(cert.ok() == direct.ok(), "certFromPEM and ParseCertificate differ");
  if (cert.ok()) {
    // The whole block counts: one more byte is trailing data. (The
    // certificate need not re-encode to the same bytes: OpenSSL normalises
    // some fields, such as the unused bits of the signature.)
    absl::StatusOr<X509Ptr> longer = ParseCertificate(first->der + '\0');
    FUZZ_CHECK(!longer.ok() && longer.status().message() == "x509: trailing data",
               "a byte after the certificate: %s",
               longer.ok() ? "accepted" : std::string(longer.status().message()).c_str());
    FUZZ_CHECK(Der(cert->get()).size() > 0, "certificate does not encode");
    (void)SubjectSerialNumber(cert->get());
    absl::StatusOr<X509Ptr> again = certFromPEM(CertToPem(cert->get()));
    FUZZ_CHECK(again.ok() && X509_cmp(again->get(), cert->get()) == 0,
               "certificate does not read back from its PEM form");
  } else {
    FUZZ_CHECK(StartsWith(cert.status().message(), "x509: "),
               "cert error: %s", std::string(cert.status().message()).c_str());
  }

  const std::string message(key.ok() ? "" : key.status().message());
  if (first->type == "PRIVATE KEY") {
    FUZZ_CHECK(key.ok() || StartsWith(message, "pkcs8: ") ||
                   StartsWith(message, "unsupported private key type "),
               "pkcs8 error: %s", message.c_str());
  } else if (first->type == "RSA PRIVATE KEY") {
    FUZZ_CHECK(key.ok() || StartsWith(message, "pkcs1: "), "pkcs1 error: %s",
               message.c_str());
    FUZZ_CHECK(!key.ok() || EVP_PKEY_get_id(key->get()) == EVP_PKEY_RSA,
               "pkcs1 key is not RSA");
  } else {
    // The message is empty when a key loaded, so this equality also demands failure. An "EC
    // PRIVATE KEY" block, for instance, must give "Not support Private Key type: EC PRIVATE KEY"
    // even if its content is a good key.
    FUZZ_CHECK(message == "Not support Private Key type: " + first->type,
               "label %s: %s", Hex(first->type).c_str(), message.c_str());
  }
  if (key.ok()) {
    const int id = EVP_PKEY_get_id(key->get());
    FUZZ_CHECK(id == EVP_PKEY_ED25519 || id == EVP_PKEY_RSA, "key type %d", id);
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and negative values for keys it
    // cannot compare, so the test is against 1 and not for non-zero.
    absl::StatusOr<PkeyPtr> again = privateKeyFromPEM(KeyToPem(key->get()));
    FUZZ_CHECK(again.ok() && EVP_PKEY_eq(again->get(), key->get()) == 1,
               "key does not read back");
    // The queue outlives this call, so an entry left by the round trip would trip the empty-queue
    // check on a later input.
    ERR_clear_error();
    // Ownership passes to the caller, which may go on to sign with the key.
    return std::move(*key);
  }
  return nullptr;
}

}  // namespace zozurid::fuzz

#endif  // ZOZURID_FUZZ_PEM_COMMON_H_
