/*
 * Builds a throwaway PKI in memory with OpenSSL, writes the application's credentials to disk, and
 * signs and checks raw messages. Issuing follows one path: NewKey makes a key, CommonName starts
 * the subject, MakeCert fills and signs the certificate, and CertPem and KeyPem turn the results
 * into text. Create signs with the new key itself and keeps key and certificate in State, which
 * the issue methods then sign with. The signing and checking functions use no Authority; they work
 * from PEM text alone.
 */
#include "boxsim/box/pki.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/base/ossl.h"

namespace boxsim {

using ossl::Error;

// The CA's signing key and its own certificate, the two things MakeCert needs of an issuer. The
// header only declares the struct, so its users need no OpenSSL types. Copies of an Authority
// share one State through a pointer to const, so it stays unchanged once Create has filled it.
struct Authority::State {
  ossl::Pkey key;
  ossl::X509Ptr cert;
};

namespace {

// The arguments after the type name go through C varargs and depend on it: none for Ed25519, a bit
// count for RSA, a curve name for EC. A value outside the switch leaves key null and ends in the
// same error as a failed generation.
absl::StatusOr<ossl::Pkey> NewKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kRsa2048:
      // OpenSSL reads a size_t from the varargs here; a plain 2048 would pass an int.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case KeyType::kEcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
  }
  if (key == nullptr) return Error("generate key");
  return ossl::Pkey(key);
}

// Ed25519 keys, the emulator's own unless --rsa says otherwise, go into
// certificates and PKCS#8 here rather than through OpenSSL's encoders,
// which OpenSSL 3.0 sets up anew for every key, at some 0.13 ms each: two
// per certificate issued, and a box issues one per device.  The bytes are
// those that the encoders write.
constexpr size_t kEd25519Size = 32;

// The PKCS#8 PrivateKeyInfo of an Ed25519 key (RFC 8410): version 0, the
// algorithm, and the 32-byte private key as an OCTET STRING in the OCTET
// STRING; the key's bytes follow this prefix.
constexpr unsigned char kEd25519Pkcs8Prefix[] = {
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

bool IsEd25519(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "ED25519"); }

// Puts the public key of `key` into `cert`.
absl::Status SetPublicKey(X509* cert, EVP_PKEY* key) {
  if (!IsEd25519(key)) {
    if (!X509_set_pubkey(cert, key)) return Error("set public key");
    return absl::OkStatus();
  }
  unsigned char raw[kEd25519Size];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    return Error("read Ed25519 public key");
  }
  // The certificate's X509_PUBKEY takes over the buffer and later frees it, so the bytes must move
  // from the stack to OpenSSL's heap.
  auto* bits = static_cast<unsigned char*>(OPENSSL_memdup(raw, len));
  // V_ASN1_UNDEF leaves the algorithm parameters out, as Ed25519 requires.
  if (bits == nullptr ||
      !X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_nid2obj(NID_ED25519),
                              V_ASN1_UNDEF, nullptr, bits, static_cast<int>(len))) {
    // Ownership passes only on success, so here the copy is still ours; OPENSSL_free accepts the
    // null of a failed OPENSSL_memdup.
    OPENSSL_free(bits);
    return Error("set public key");
  }
  return absl::OkStatus();
}

// Writes the key unencrypted. Each of the three branches leaves its result in ok, so that one
// check after them serves all.
absl::StatusOr<std::string> KeyPem(EVP_PKEY* key, KeyFormat format) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  int ok = 0;
  if (format == KeyFormat::kPkcs8 && IsEd25519(key)) {
    // 16 bytes of prefix and 32 of key make 48; the key is read straight to offset 16.
    unsigned char der[sizeof kEd25519Pkcs8Prefix + kEd25519Size];
    std::copy(std::begin(kEd25519Pkcs8Prefix), std::end(kEd25519Pkcs8Prefix), der);
    // On entry len is the room after the prefix, on return the bytes written. Anything but 32
    // would contradict the fixed prefix.
    size_t len = kEd25519Size;
    if (EVP_PKEY_get_raw_private_key(key, der + sizeof kEd25519Pkcs8Prefix, &len) != 1 ||
        len != kEd25519Size) {
      return Error("read Ed25519 private key");
    }
    ok = PEM_write_bio(out.get(), PEM_STRING_PKCS8INF, "", der, sizeof der);
    // Wipes the private key from the stack; a plain memset could be optimised away, as der isn't
    // read again.
    OPENSSL_cleanse(der, sizeof der);
  } else if (format == KeyFormat::kPkcs8) {
    ok = PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr,
                                  nullptr);
  } else {
    // The traditional encoder picks its format by key type and would write an EC key as an EC
    // block, so the RSA-only rule has to be enforced here.
    if (!EVP_PKEY_is_a(key, "RSA")) {
      return absl::InvalidArgumentError("PKCS#1 needs an RSA key");
    }
    ok = PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr,
                                              0, nullptr, nullptr);
  }
  if (!ok) return Error("write private key");
  return ossl::Drain(out.get());
}

absl::StatusOr<std::string> CertPem(X509* cert) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(out.get(), cert)) return Error("write certificate");
  return ossl::Drain(out.get());
}

// Appends one attribute: -1 puts it at the end and 0 gives it an RDN of its own, so attributes
// keep the order of the calls. With MBSTRING_UTF8 OpenSSL chooses the ASN.1 string type; a V_ASN1
// type is used as given, so the caller must know that the text fits it.
absl::Status AddName(X509_NAME* name, int nid, std::string_view value,
                     int type = MBSTRING_UTF8) {
  if (!X509_NAME_add_entry_by_NID(
          name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
          static_cast<int>(value.size()), -1, 0)) {
    return Error(absl::StrCat("add name entry ", OBJ_nid2sn(nid)));
  }
  return absl::OkStatus();
}

// "APP-0001-ZRZ" passes, "APP_1" does not, as the underscore is outside the alphabet. Bytes of
// multi-byte UTF-8 are 0x80 and up and fail each test. Empty text passes.
bool IsPrintableString(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Makes the extension from OpenSSL's configuration text, such as "critical,CA:TRUE". The context
// supplies what the text only refers to: "hash" is computed from the public key in cert, and
// "keyid" comes from the issuer's subject key identifier.
absl::Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) {
    return Error(absl::StrCat("make extension ", OBJ_nid2sn(nid), "=", value));
  }
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  if (!ok) return Error("add extension");
  return absl::OkStatus();
}

// Makes a certificate for `subject_key` with `subject`; signed by
// `issuer_key` and named after `issuer` (self-signed when `issuer` is null).
absl::StatusOr<ossl::X509Ptr> MakeCert(
    EVP_PKEY* subject_key, X509_NAME* subject, EVP_PKEY* issuer_key,
    X509* issuer, const std::vector<std::pair<int, std::string>>& exts) {
  ossl::X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) {
    return Error("new certificate");
  }
  ossl::Bn serial(BN_new());
  // 120 random bits stay within the 20 bytes that RFC 5280 allows for a serial and make a repeat
  // under one CA very unlikely.
  if (!serial || !BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return Error("certificate serial");
  }
  // Valid from an hour ago, so that a peer whose clock runs slightly behind accepts it, until
  // seven days from now. The name setters copy, so the caller keeps its own names.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) ||
      !X509_set_subject_name(cert.get(), subject) ||
      !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer)
                                               : subject)) {
    return Error("fill certificate");
  }
  // The key must be in place before the extensions, because "hash" is computed from it.
  if (absl::Status s = SetPublicKey(cert.get(), subject_key); !s.ok()) return s;
  X509* issuer_cert = issuer ? issuer : cert.get();
  for (const auto& [nid, value] : exts) {
    if (absl::Status s = AddExt(cert.get(), issuer_cert, nid, value); !s.ok()) {
      return s;
    }
  }
  // Ed25519 must be signed without a separate digest. The issuer's key decides, not the subject's:
  // an Ed25519 application certificate under a P-256 CA is signed with SHA-256.
  const EVP_MD* md = EVP_PKEY_is_a(issuer_key, "ED25519") ? nullptr : EVP_sha256();
  // Comes last, as the signature covers everything set above.
  if (!X509_sign(cert.get(), issuer_key, md)) return Error("sign certificate");
  return cert;
}

using NamePtr = std::unique_ptr<X509_NAME, ossl::Deleter<X509_NAME_free>>;

absl::StatusOr<NamePtr> CommonName(std::string_view cn) {
  NamePtr name(X509_NAME_new());
  if (!name) return Error("new name");
  if (absl::Status s = AddName(name.get(), NID_commonName, cn); !s.ok()) return s;
  return name;
}

}  // namespace

// The fresh key serves as both subject and issuer key. The subject key identifier is needed later:
// the issue methods ask for "keyid:always", which fails if the issuer has none.
absl::StatusOr<Authority> Authority::Create(std::string_view common_name,
                                            KeyType key_type) {
  auto key = NewKey(key_type);
  if (!key.ok()) return key.status();
  auto name = CommonName(common_name);
  if (!name.ok()) return name.status();
  auto cert = MakeCert(key->get(), name->get(), key->get(), nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!cert.ok()) return cert.status();
  // Made once, while cert still holds the certificate; cert_pem() can then return a stored string
  // and cannot fail.
  auto pem = CertPem(cert->get());
  if (!pem.ok()) return pem.status();
  auto state = std::make_shared<State>();
  state->key = *std::move(key);
  state->cert = *std::move(cert);
  return Authority(std::move(state), *std::move(pem));
}

absl::StatusOr<CertKey> Authority::IssueServer(std::string_view common_name,
                                               const ServerNames& names,
                                               KeyType key_type) const {
  auto key = NewKey(key_type);
  if (!key.ok()) return key.status();
  auto name = CommonName(common_name);
  if (!name.ok()) return name.status();
  std::vector<std::string> san;
  for (const auto& d : names.dns) san.push_back("DNS:" + d);
  for (const auto& ip : names.ips) san.push_back("IP:" + ip);
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_authority_key_identifier, "keyid:always"}};
  // OpenSSL refuses an empty subjectAltName value, so without names the extension is left out.
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, absl::StrJoin(san, ","));
  auto cert = MakeCert(key->get(), name->get(), state_->key.get(),
                       state_->cert.get(), exts);
  if (!cert.ok()) return cert.status();
  CertKey out;
  auto cert_pem = CertPem(cert->get());
  if (!cert_pem.ok()) return cert_pem.status();
  auto key_pem = KeyPem(key->get(), KeyFormat::kPkcs8);
  if (!key_pem.ok()) return key_pem.status();
  return CertKey{*std::move(cert_pem), *std::move(key_pem)};
}

// Differs from IssueServer in the clientAuth usage, which VerifyClientChain looks for, and in the
// choice of key format. PKCS#1 with a key other than RSA is refused by KeyPem, after the
// certificate has been made.
absl::StatusOr<CertKey> Authority::IssueApp(const AppCertOptions& options) const {
  auto key = NewKey(options.key_type);
  if (!key.ok()) return key.status();
  auto name = CommonName(options.common_name);
  if (!name.ok()) return name.status();
  // Appended after the common name in list order, so SubjectSerialNumber returns the last one.
  for (const std::string& sn : options.serial_numbers) {
    int type = IsPrintableString(sn) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (absl::Status s = AddName(name->get(), NID_serialNumber, sn, type); !s.ok()) {
      return s;
    }
  }
  auto cert = MakeCert(key->get(), name->get(), state_->key.get(),
                       state_->cert.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "clientAuth"},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!cert.ok()) return cert.status();
  auto cert_pem = CertPem(cert->get());
  if (!cert_pem.ok()) return cert_pem.status();
  auto key_pem = KeyPem(key->get(), options.key_format);
  if (!key_pem.ok()) return key_pem.status();
  return CertKey{*std::move(cert_pem), *std::move(key_pem)};
}

// Each negative certificate differs from a good one in a single respect: device_foreign has the
// names of device but another issuer, and wrong has the right issuer but another name. A test that
// rejects one thus knows which check did it.
absl::StatusOr<Pki> MakePki(const AppCertOptions& app) {
  auto box_ca = Authority::Create("Zozurid Box CA");
  if (!box_ca.ok()) return box_ca.status();
  auto foreign_ca = Authority::Create("Foreign CA");
  if (!foreign_ca.ok()) return foreign_ca.status();
  const ServerNames device_names{{"localhost"}, {"127.0.0.1", "::1"}};
  auto gateway = box_ca->IssueServer("raz-apis", {{"localhost"}, {}});
  if (!gateway.ok()) return gateway.status();
  auto device = box_ca->IssueServer("end-device", device_names);
  if (!device.ok()) return device.status();
  auto device_foreign = foreign_ca->IssueServer("end-device", device_names);
  if (!device_foreign.ok()) return device_foreign.status();
  auto wrong = box_ca->IssueServer("wrong-name", {{"wrong-name.invalid"}, {}});
  if (!wrong.ok()) return wrong.status();
  auto app_cert = box_ca->IssueApp(app);
  if (!app_cert.ok()) return app_cert.status();
  // An aggregate, so the order must follow the fields of Pki; two swapped CertKey values would
  // still compile.
  return Pki{*std::move(box_ca),         *std::move(foreign_ca),
             *std::move(gateway),        *std::move(device),
             *std::move(device_foreign), *std::move(wrong),
             *std::move(app_cert)};
}

// Stops at the first failure, leaving the files already written in place.
absl::Status WriteCredentials(const Pki& pki, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return absl::InternalError(
        absl::StrCat("create ", dir.string(), ": ", ec.message()));
  }
  const std::pair<const char*, std::string> files[] = {
      {"box.crt", pki.box_crt()},
      {"app.crt", pki.app_crt()},
      {"app.key", pki.app_key()}};
  for (const auto& [name, content] : files) {
    std::filesystem::path path = dir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a full disk shows in the stream state tested next.
    out.close();
    if (!out) return absl::InternalError(absl::StrCat("write ", path.string()));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> SubjectSerialNumber(std::string_view pem) {
  auto cert = ossl::ReadCert(pem);
  if (!cert.ok()) return cert.status();
  X509_NAME* subject = X509_get_subject_name(cert->get());
  int last = -1;
  // Each search starts after the index passed in, so -1 begins at the first entry. A subject of
  // CN, serial A, serial B gives 1, 2, then -1, and last ends at 2.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_serialNumber, i)) >= 0;) {
    last = i;
  }
  if (last < 0) return std::string();
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  // Converts from whichever string type the entry has, into a buffer that the caller must free.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return Error("decode serialNumber", absl::StatusCode::kInvalidArgument);
  std::string out(reinterpret_cast<char*>(utf8), n);
  OPENSSL_free(utf8);
  return out;
}

namespace {

// Gives OpenSSL a valid address for an empty view, whose data() may be null. The length passed
// with it is still 0.
const unsigned char* Bytes(std::string_view s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Both branches sign in two calls: one with a null buffer to learn the size, one to fill sig.
absl::StatusOr<std::string> SignRaw(std::string_view key_pem,
                                    std::string_view message) {
  auto key = ossl::ReadKey(key_pem);
  if (!key.ok()) return key.status();
  std::string sig;
  size_t len = 0;
  if (EVP_PKEY_is_a(key->get(), "ED25519")) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, Bytes(message), message.size()) <= 0) {
      return Error("Ed25519 sign");
    }
    sig.resize(len);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()),
                       &len, Bytes(message), message.size()) <= 0) {
      return Error("Ed25519 sign");
    }
  } else if (EVP_PKEY_is_a(key->get(), "RSA")) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
    // With no digest set, OpenSSL pads and signs the message bytes as they are. The padding takes
    // at least 11 bytes, so a 2048-bit key (256 bytes) signs at most 245; a longer message fails.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, Bytes(message), message.size()) <= 0) {
      return Error("RSA sign");
    }
    sig.resize(len);
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()),
                      &len, Bytes(message), message.size()) <= 0) {
      return Error("RSA sign");
    }
  } else {
    return absl::InvalidArgumentError("key is neither Ed25519 nor RSA");
  }
  // The size query gives an upper bound; len now holds the bytes really written.
  sig.resize(len);
  return sig;
}

namespace {

// Frees the certificates with their stack. sk_X509_pop_free takes two arguments, while
// ossl::Deleter is given a function of one.
void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

}  // namespace

absl::Status VerifyClientChain(std::string_view chain_pem, std::string_view roots_pem) {
  using Store = std::unique_ptr<X509_STORE, ossl::Deleter<X509_STORE_free>>;
  using StoreCtx = std::unique_ptr<X509_STORE_CTX, ossl::Deleter<X509_STORE_CTX_free>>;
  using Chain = std::unique_ptr<STACK_OF(X509), ossl::Deleter<FreeCertStack>>;
  auto leaf = ossl::ReadCert(chain_pem);
  if (!leaf.ok()) {
    return absl::PermissionDeniedError(absl::StrCat("certificate: ", leaf.status().message()));
  }
  // Every further certificate of the chain text may serve as an
  // intermediate; the first is the leaf itself.
  Chain untrusted(sk_X509_new_null());
  ossl::Bio in = ossl::MemIn(chain_pem);
  bool first = true;
  while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (first) {
      // leaf already holds this certificate; the later ones go to the stack, which owns them from
      // then on.
      X509_free(c);
      first = false;
    } else {
      sk_X509_push(untrusted.get(), c);
    }
  }
  // The loop ends when no further certificate can be read, which leaves an entry in the thread's
  // OpenSSL error queue that is no failure here.
  ERR_clear_error();
  Store store(X509_STORE_new());
  ossl::Bio roots = ossl::MemIn(roots_pem);
  int added = 0;
  while (X509* c = PEM_read_bio_X509(roots.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so c is freed in either case.
    added += X509_STORE_add_cert(store.get(), c) == 1;
    X509_free(c);
  }
  ERR_clear_error();
  if (added == 0) return absl::PermissionDeniedError("no trusted box certificate");
  // The context only borrows the store, the leaf and the stack, so it is declared after them and
  // destroyed first.
  StoreCtx ctx(X509_STORE_CTX_new());
  // The client purpose refuses a leaf whose extended key usage is serverAuth alone, such as one
  // from IssueServer.
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), leaf->get(), untrusted.get()) ||
      !X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT)) {
    return Error("verify init");
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return absl::PermissionDeniedError(
        absl::StrCat("certificate chain: ", X509_verify_cert_error_string(err)));
  }
  return absl::OkStatus();
}

absl::Status VerifyRaw(std::string_view cert_pem, std::string_view message,
                       std::string_view signature) {
  auto cert = ossl::ReadCert(cert_pem);
  if (!cert.ok()) return cert.status();
  ossl::Pkey key(X509_get_pubkey(cert->get()));
  if (!key) return Error("certificate public key", absl::StatusCode::kInvalidArgument);
  int ok = 0;
  if (EVP_PKEY_is_a(key.get(), "ED25519")) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) <= 0) {
      return Error("Ed25519 verify init");
    }
    // Gives 1 for a match, 0 for a mismatch and possibly a negative value for other failures,
    // hence the test for exactly 1 below.
    ok = EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(),
                          Bytes(message), message.size());
  } else if (EVP_PKEY_is_a(key.get(), "RSA")) {
    // Recover the block's payload and compare it: EVP_PKEY_verify refuses an
    // empty message, which is what a subject without serialNumber signs.
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
      return Error("RSA verify init");
    }
    // The payload can't be longer than the modulus, 256 bytes for a 2048-bit key. The call lowers
    // len to the real length, so the comparison covers length and content.
    std::string payload(static_cast<size_t>(EVP_PKEY_get_size(key.get())), '\0');
    size_t len = payload.size();
    ok = EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(payload.data()),
                                 &len, Bytes(signature), signature.size()) > 0 &&
         std::string_view(payload.data(), len) == message;
  } else {
    return absl::PermissionDeniedError(
        "application key is neither Ed25519 nor RSA");
  }
  // A failed check leaves entries in the thread's error queue, which later OpenSSL error handling
  // could take for its own.
  ERR_clear_error();
  if (ok != 1) return absl::PermissionDeniedError("bad signature");
  return absl::OkStatus();
}

}  // namespace boxsim
