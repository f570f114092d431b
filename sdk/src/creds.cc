/*
 * Makes the mutual TLS credentials of a connection from a root file, a key file and a certificate
 * file. LoadKeyPair parses the certificate chain and the key, checks that they belong together and
 * hands both back as fresh PEM text. BuildClientCredOption adds the roots and passes all three to
 * gRPC. Errors found in a file's content name that file.
 */
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "grpcpp/security/credentials.h"
#include "openssl/crypto.h"
#include "openssl/err.h"
#include "pem.h"
#include "zozurid/sdk/gateway.h"

namespace zozurid::sdk {
namespace {

// gRPC accepts any key and certificate text and, when they are bad, only
// fails the handshake over and over until the deadline. So the key pair is
// loaded and checked here first, and gRPC gets it re-encoded.
struct KeyPair {
  // The certificates in file order, the leaf first.
  std::string chain_pem;
  std::string key_pem;
};

absl::StatusOr<KeyPair> LoadKeyPair(const std::string& cert_file,
                                    const std::string& key_file) {
  absl::StatusOr<std::string> cert_text = ReadFile(cert_file);
  if (!cert_text.ok()) return cert_text.status();
  KeyPair pair;
  X509Ptr leaf;
  // Blocks of other types are skipped, but one malformed certificate fails the whole load, unlike
  // in the root file.
  for (PemBlock& block : DecodePemBlocks(*cert_text)) {
    if (block.type != "CERTIFICATE") continue;
    absl::StatusOr<X509Ptr> cert = ParseCertificate(block.der);
    if (!cert.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("certificate in ", cert_file, ": ", cert.status().message()));
    }
    pair.chain_pem += CertToPem(cert->get());
    // The first certificate is the leaf, the one the key must match. It is moved out only after
    // CertToPem has used it.
    if (leaf == nullptr) leaf = std::move(*cert);
  }
  if (leaf == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("no certificate found in ", cert_file));
  }

  absl::StatusOr<std::string> key_text = ReadFile(key_file);
  if (!key_text.ok()) return key_text.status();
  std::vector<PemBlock> blocks = DecodePemBlocks(*key_text);
  // The decoded blocks no longer need the text, so it is wiped before any check can return.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  PkeyPtr key;
  bool found = false;
  for (PemBlock& block : blocks) {
    // The suffix also takes labels such as "EC PRIVATE KEY". The first key block decides: when it
    // is malformed, later ones are not tried.
    if (!found && (block.type == "PRIVATE KEY" ||
                   absl::EndsWith(block.type, " PRIVATE KEY"))) {
      found = true;
      const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
      key = Ed25519FromPkcs8(block.der);
      if (key == nullptr) {
        // The decoder moves p forward, which is why it gets a separate pointer and not the block's
        // own.
        key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
      }
    }
    // The loop runs on after the key is found so that each remaining block is wiped as well.
    OPENSSL_cleanse(block.der.data(), block.der.size());
  }
  if (!found) {
    return absl::InvalidArgumentError(
        absl::StrCat("no private key found in ", key_file));
  }
  if (key == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        "private key in ", key_file, ": ", OpenSslReason("malformed private key")));
  }
  // Only 1 means equal; 0 is a different key and negative values are different or unsupported key
  // types, all reported as a mismatch.
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()) != 1) {
    ERR_clear_error();
    return absl::InvalidArgumentError(absl::StrCat(
        "private key in ", key_file, " does not match the certificate in ",
        cert_file));
  }
  pair.key_pem = KeyToPem(key.get());
  return pair;
}

}  // namespace

absl::StatusOr<DialOption> BuildClientCredOption(const std::string& root_file,
                                                 const std::string& key_file,
                                                 const std::string& cert_file) {
  absl::StatusOr<KeyPair> pair = LoadKeyPair(cert_file, key_file);
  if (!pair.ok()) return pair.status();

  absl::StatusOr<std::string> root_text = ReadFile(root_file);
  if (!root_text.ok()) return root_text.status();
  std::string roots;
  for (const PemBlock& block : DecodePemBlocks(*root_text)) {
    if (block.type != "CERTIFICATE") continue;
    absl::StatusOr<X509Ptr> cert = ParseCertificate(block.der);
    // A root that does not parse is left out; it is an error only when none remains.
    if (cert.ok()) roots += CertToPem(cert->get());
  }
  // With empty roots gRPC would fall back to its default root certificates.
  if (roots.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("no usable certificate found in ", root_file));
  }

  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(roots);
  options.pem_cert_chain = std::move(pair->chain_pem);
  options.pem_private_key = std::move(pair->key_pem);
  DialOption option{grpc::SslCredentials(options)};
  // The credentials are built by now, so the key text left in the options can go.
  OPENSSL_cleanse(options.pem_private_key.data(), options.pem_private_key.size());
  if (option.creds == nullptr) {
    return absl::InternalError("cannot make tls credentials");
  }
  return option;
}

}  // namespace zozurid::sdk
