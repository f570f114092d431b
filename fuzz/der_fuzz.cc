// certFromPEM and privateKeyFromPEM on any DER content under each label
// they handle. The first input byte picks the label; the rest is the
// content, which the target writes as a PEM block, so the mutations reach
// the certificate and key parsers instead of the base64 layer.
//
// Properties: those of the PEM target; the block decodes back to the same
// label and content; an Ed25519 key that loads signs, and its signature
// verifies. The short way for Ed25519 keys (Ed25519FromPkcs8, and KeyToPem
// of such a key) gives what OpenSSL's general decoding and encoding give,
// and leaves the error queue as it was.
#include <cstdint>
#include <string>

#include "openssl/bio.h"
#include "openssl/pem.h"
#include "openssl/x509.h"
#include "pem_common.h"

namespace {

using zozurid::sdk::PkeyPtr;

std::string RawPrivateKey(EVP_PKEY* key) {
  unsigned char raw[64];
  size_t len = sizeof raw;
  FUZZ_CHECK(EVP_PKEY_get_raw_private_key(key, raw, &len) == 1, "no raw key");
  return std::string(reinterpret_cast<char*>(raw), len);
}

// Ed25519FromPkcs8 against d2i_PKCS8_PRIV_KEY_INFO and EVP_PKCS82PKEY.
void CheckEd25519ShortWay(const std::string& der) {
  using zozurid::fuzz::Hex;
  ERR_clear_error();
  PkeyPtr fast = zozurid::sdk::Ed25519FromPkcs8(der);
  FUZZ_CHECK(ERR_peek_error() == 0, "Ed25519FromPkcs8 left an error");
  if (fast == nullptr) return;
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  PkeyPtr general(info != nullptr ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  FUZZ_CHECK(general != nullptr && p == begin + der.size() &&
                 EVP_PKEY_get_id(general.get()) == EVP_PKEY_ED25519 &&
                 RawPrivateKey(general.get()) == RawPrivateKey(fast.get()) &&
                 EVP_PKEY_eq(general.get(), fast.get()) == 1,
             "short way accepts what OpenSSL reads otherwise: %s",
             Hex(der).c_str());

  // KeyToPem's own Ed25519 form against OpenSSL's encoder.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, general.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* out = nullptr;
  const long len = BIO_get_mem_data(bio, &out);
  const std::string want(out, static_cast<size_t>(len));
  BIO_free(bio);
  FUZZ_CHECK(zozurid::sdk::KeyToPem(fast.get()) == want,
             "KeyToPem differs from OpenSSL's encoder for %s", Hex(der).c_str());
}

std::string WritePem(const std::string& label, const std::string& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label.c_str(), "",
                reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* out = nullptr;
  const long len = BIO_get_mem_data(bio, &out);
  std::string pem(out, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zozurid::sdk;
  using zozurid::fuzz::Hex;
  if (size < 1) return 0;
  static const char* const kLabels[] = {"CERTIFICATE", "PRIVATE KEY",
                                        "RSA PRIVATE KEY", "EC PRIVATE KEY"};
  const PemBlock block{kLabels[data[0] % 4],
                       std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  const std::string pem = WritePem(block.type, block.der);

  const std::vector<PemBlock> blocks = DecodePemBlocks(pem);
  if (block.der.empty()) {
    // OpenSSL reads a block without content as no block.
    FUZZ_CHECK(blocks.empty() || (blocks.size() == 1 && blocks[0].der.empty()),
               "empty block");
    zozurid::fuzz::CheckPem(pem, blocks.empty() ? nullptr : &blocks[0]);
    return 0;
  }
  FUZZ_CHECK(blocks.size() == 1 && blocks[0].type == block.type &&
                 blocks[0].der == block.der,
             "block does not decode back: %s", Hex(pem).c_str());
  PkeyPtr key = zozurid::fuzz::CheckPem(pem, &block);
  if (block.type == "PRIVATE KEY") CheckEd25519ShortWay(block.der);
  if (key != nullptr && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519) {
    const std::string message = "APP-0001-ZRZ";
    absl::StatusOr<std::string> sig = SignRaw(key.get(), message);
    FUZZ_CHECK(sig.ok() && sig->size() == 64, "ed25519 signing fails");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()),
                         sig->size(),
                         reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    FUZZ_CHECK(ok, "ed25519 signature does not verify");
  }
  return 0;
}
