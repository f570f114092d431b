/*
 * Checks the helpers that read certificates and private keys from PEM, write keys back, sign raw
 * messages and read the serial number of a certificate's subject. Certificates and keys come from
 * boxsim::MakePki or are generated by OpenSSL, while fixed hex vectors pin down the exact Ed25519
 * bytes. Refused input is mostly made by altering good input: Relabel changes the label of a PEM
 * block and leaves its body alone, so label and content can disagree. OpenSSL itself serves as the
 * second opinion on encodings and signatures.
 */
#include "pem.h"

#include "boxsim/box/pki.h"
#include "gtest/gtest.h"
#include "openssl/ec.h"
#include "openssl/err.h"
#include "openssl/pem.h"
#include "openssl/rsa.h"

namespace zozurid::sdk {
namespace {

// Turns each pair of digits into one byte: "302e" gives 0x30 0x2e. An odd last digit is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(absl::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  // Replaces every match, so the BEGIN and END lines stay in step. The search resumes after the
  // inserted text; otherwise changing "PRIVATE KEY" to "EC PRIVATE KEY" would find its own result
  // again and never finish.
  for (size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) {
    pem.replace(at, from.size(), to);
  }
  return pem;
}

// A PKCS #8 key of a kind the kit does not sign with.
std::string Pkcs8EcKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // The PEM text is a copy, so the key can be freed before returning.
  std::string pem = KeyToPem(key);
  EVP_PKEY_free(key);
  return pem;
}

TEST(CertFromPEM, Cases) {
  absl::StatusOr<boxsim::Pki> pki = boxsim::MakePki();
  ASSERT_TRUE(pki.ok()) << pki.status();
  const std::string app = pki->app_crt();

  // Text before the block is skipped, and of the two certificates that follow the app's must win,
  // which the serial number below shows.
  absl::StatusOr<X509Ptr> cert = certFromPEM("leading text\n" + app + pki->box_crt());
  ASSERT_TRUE(cert.ok()) << cert.status();
  EXPECT_EQ(SubjectSerialNumber(cert->get()), "APP-0001-ZRZ");  // the first one

  // The label is not looked at.
  EXPECT_TRUE(certFromPEM(Relabel(app, "CERTIFICATE", "WHATEVER")).ok());

  EXPECT_EQ(certFromPEM("").status().message(), "cannot load pem cert");
  EXPECT_EQ(certFromPEM("no pem here").status().message(), "cannot load pem cert");
  // A private key is well-formed PEM, so it gets past the PEM step and fails when its bytes are
  // parsed as a certificate, hence the other message.
  absl::StatusOr<X509Ptr> bad = certFromPEM(pki->app_key());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().substr(0, 6), "x509: ");
}

TEST(PrivateKeyFromPEM, Cases) {
  boxsim::AppCertOptions rsa1{.key_type = boxsim::KeyType::kRsa2048,
                              .key_format = boxsim::KeyFormat::kPkcs1};
  boxsim::AppCertOptions rsa8{.key_type = boxsim::KeyType::kRsa2048};
  absl::StatusOr<boxsim::Pki> ed = boxsim::MakePki();
  absl::StatusOr<boxsim::Pki> r1 = boxsim::MakePki(rsa1);
  absl::StatusOr<boxsim::Pki> r8 = boxsim::MakePki(rsa8);
  ASSERT_TRUE(ed.ok() && r1.ok() && r8.ok());
  // The relabelling of r1 below depends on this label; without it Relabel would change nothing and
  // the case would test an intact key.
  ASSERT_NE(r1->app_key().find("BEGIN RSA PRIVATE KEY"), std::string::npos);

  // The label picks the parser: "PRIVATE KEY" means PKCS #8 and "RSA PRIVATE KEY" means PKCS #1,
  // with upper case required. The last two cases put a body under the other label, and the error
  // prefix tells which parser ran.
  const struct {
    std::string pem;
    int type;            // expected key type when `error` is empty
    const char* error;   // expected message or its start
  } cases[] = {
      {ed->app_key(), EVP_PKEY_ED25519, ""},
      {r8->app_key(), EVP_PKEY_RSA, ""},
      {r1->app_key(), EVP_PKEY_RSA, ""},
      {"", 0, "cannot parse private key"},
      {Relabel(ed->app_key(), "PRIVATE KEY", "EC PRIVATE KEY"), 0,
       "Not support Private Key type: EC PRIVATE KEY"},
      {Relabel(ed->app_key(), "PRIVATE KEY", "private key"), 0,
       "Not support Private Key type: private key"},
      {Pkcs8EcKey(), 0, "unsupported private key type EC"},
      {Relabel(r1->app_key(), "RSA PRIVATE KEY", "PRIVATE KEY"), 0, "pkcs8: "},
      {Relabel(ed->app_key(), "PRIVATE KEY", "RSA PRIVATE KEY"), 0, "pkcs1: "},
  };
  for (const auto& c : cases) {
    absl::StatusOr<PkeyPtr> key = privateKeyFromPEM(c.pem);
    if (*c.error == '\0') {
      ASSERT_TRUE(key.ok()) << key.status();
      EXPECT_EQ(EVP_PKEY_get_id(key->get()), c.type);
    } else {
      ASSERT_FALSE(key.ok()) << c.error;
      // Compares only as many characters as the case gives, so "pkcs8: " matches whatever detail
      // follows it.
      EXPECT_EQ(key.status().message().substr(0, strlen(c.error)), c.error);
    }
  }
}

// The first test key of RFC 8032: secret and public key.
constexpr char kEdSecret[] = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
constexpr char kEdPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(Ed25519FromPkcs8, TheKeyOfExactlyThatFormElseNone) {
  const std::string sk = kEdSecret;
  // Each refused form differs from the good one in a single respect. The lengths in the 31-byte
  // case are adjusted to match: 0x1f for the key, 0x21 for the string around it and 0x2d for the
  // whole, so only the key size is wrong.
  const struct {
    std::string der_hex;
    bool key;
  } cases[] = {
      {"302e020100300506032b657004220420" + sk, true},
      {"302e020100300506032b657004220420" + sk + "00", false},        // trailing byte
      {"3030020100300706032b6570050004220420" + sk, false},           // parameters
      {"302d020100300506032b65700421041f" + sk.substr(0, 62), false},  // 31 bytes
      {"302e020100300506032b656e04220420" + sk, false},               // X25519
      {"", false},
  };
  for (const auto& c : cases) {
    // The error queue belongs to the thread and may hold entries from earlier work. Clearing it
    // first means the check after the call sees only what the call left, which must be nothing
    // even when the key is refused.
    ERR_clear_error();
    PkeyPtr key = Ed25519FromPkcs8(Unhex(c.der_hex));
    EXPECT_EQ(ERR_peek_error(), 0u) << c.der_hex;
    ASSERT_EQ(key != nullptr, c.key) << c.der_hex;
    if (!c.key) continue;
    unsigned char pub[32];
    // Holds the buffer's capacity going in and the number of bytes written coming out.
    size_t len = sizeof pub;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub, &len), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pub), len), Unhex(kEdPublic));
  }
}

TEST(KeyToPem, Ed25519AsOpenSslsEncoderWritesIt) {
  // A fresh random key each round, so the match does not hang on one key's bytes.
  for (int i = 0; i < 3; ++i) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_NE(key, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // Copied because data points into memory owned by the BIO, which is freed next.
    const std::string want(data, static_cast<size_t>(n));
    BIO_free(bio);
    EXPECT_EQ(KeyToPem(key.get()), want);
  }
}

TEST(SignRaw, Ed25519MatchesTheReferenceVector) {
  // RFC 8032, section 7.1, test 1: the empty message.
  const std::string seed =
      Unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  // The raw constructor takes the 32-byte seed itself, so this test does not depend on the PEM or
  // PKCS #8 parsing.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
      seed.size()));
  ASSERT_NE(key, nullptr);
  absl::StatusOr<std::string> sig = SignRaw(key.get(), "");
  ASSERT_TRUE(sig.ok()) << sig.status();
  // Ed25519 signatures are deterministic, so all 64 bytes can be compared.
  EXPECT_EQ(*sig, Unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
                        "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(SignRaw, RsaSignsTheMessageItselfWithoutDigestInfo) {
  absl::StatusOr<boxsim::Pki> pki =
      boxsim::MakePki({.key_type = boxsim::KeyType::kRsa2048});
  ASSERT_TRUE(pki.ok());
  absl::StatusOr<PkeyPtr> key = privateKeyFromPEM(pki->app_key());
  ASSERT_TRUE(key.ok());

  // PKCS #1 v1.5 padding takes at least 11 bytes of the 256-byte modulus, so 245 bytes is the
  // longest message that fits. The empty message is the other extreme.
  for (const std::string message : {std::string(), std::string("APP-0001-ZRZ"),
                                    std::string(256 - 11, 'x')}) {
    absl::StatusOr<std::string> sig = SignRaw(key->get(), message);
    ASSERT_TRUE(sig.ok()) << sig.status();
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_EQ(*SignRaw(key->get(), message), *sig);  // deterministic
    // Opening the signature with the public key gives back the message
    // itself, under a type 1 block.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    // Sized for the full modulus, then cut to the length OpenSSL reports, for example 12 for
    // "APP-0001-ZRZ".
    std::string recovered(256, '\0');
    size_t len = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(
                  ctx, reinterpret_cast<unsigned char*>(recovered.data()), &len,
                  reinterpret_cast<const unsigned char*>(sig->data()), sig->size()),
              1);
    EVP_PKEY_CTX_free(ctx);
    recovered.resize(len);
    EXPECT_EQ(recovered, message);
    EXPECT_TRUE(boxsim::VerifyRaw(pki->app_crt(), message, *sig).ok());
  }
  // One byte over the limit, 246, has to be an error rather than a shortened or hashed message.
  EXPECT_FALSE(SignRaw(key->get(), std::string(256 - 10, 'x')).ok());
}

TEST(SubjectSerialNumber, LastAttributeOrEmpty) {
  // Covers no serial number, one, and two, where the later wins. The last case holds a two-byte
  // UTF-8 character that must come back byte for byte.
  const struct {
    std::vector<std::string> serials;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"A-1"}, "A-1"},
      {{"first", "second"}, "second"},
      {{"caf\xC3\xA9"}, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<boxsim::Pki> pki = boxsim::MakePki({.serial_numbers = c.serials});
    ASSERT_TRUE(pki.ok());
    absl::StatusOr<X509Ptr> cert = certFromPEM(pki->app_crt());
    ASSERT_TRUE(cert.ok());
    EXPECT_EQ(SubjectSerialNumber(cert->get()), c.want);
  }
}

}  // namespace
}  // namespace zozurid::sdk
