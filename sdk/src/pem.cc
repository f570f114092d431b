/*
 * Reads credential files and moves keys and certificates between PEM text and OpenSSL objects, and
 * signs with such keys. ReadFile supplies the text, NextPemBlock splits it for both the
 * first-block parsers and DecodePemBlocks, and CertToPem and KeyToPem go the other way. OpenSSL's
 * per-thread error queue is shared state: failures are taken from it and cleared, so that a later
 * message does not show an earlier reason. Decoded key bytes are wiped before their buffers are
 * freed.
 */
#include "pem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "openssl/bio.h"
#include "openssl/err.h"
#include "openssl/pem.h"
#include "openssl/rsa.h"

namespace zozurid::sdk {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Lower-cases the first letter to suit the middle of a message: "No such file or directory"
// becomes "no such file or directory".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = absl::ascii_tolower(text[0]);
  return text;
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the content is copied out to outlive the BIO.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, len > 0 ? static_cast<size_t>(len) : 0);
}

}  // namespace

// Takes the newest queued error and empties the queue. The fallback stands in when nothing is
// queued or the error has no text. Call it before anything else that clears the queue, or the
// reason is lost.
std::string OpenSslReason(absl::string_view fallback) {
  unsigned long err = ERR_peek_last_error();
  const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
  ERR_clear_error();
  std::string text = reason != nullptr ? reason : std::string(fallback);
  return absl::AsciiStrToLower(text);
}

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from holding the process.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A missing file is NotFound and any other open failure FailedPrecondition, so that callers can
  // tell the two apart.
  if (fd < 0) {
    int err = errno;
    return absl::Status(err == ENOENT ? absl::StatusCode::kNotFound
                                      : absl::StatusCode::kFailedPrecondition,
                        absl::StrCat("open ", path, ": ", ErrnoText(err)));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    // End of file. A FIFO without a writer also reads as 0 and gives empty content.
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    return absl::FailedPreconditionError(
        absl::StrCat("read ", path, ": ", ErrnoText(err)));
  }
  close(fd);
  return data;
}

namespace {

// Decodes the next PEM block of `bio`. The decoded content is wiped from
// OpenSSL's buffer, since it may be a private key.
std::optional<PemBlock> NextPemBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The plain end of the text fails here too, with a "no start line" error that must not stay in
  // the queue. The caller cannot tell the end from a malformed block.
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block{name, std::string(reinterpret_cast<char*>(data),
                                   static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The PEM header is dropped unread, so content encrypted under one stays encrypted. The wipe
  // must come before the free.
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  OPENSSL_free(data);
  return block;
}

// The BIO reads text in place without copying it, so text must outlive the BIO.
BioPtr MemBio(absl::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first PEM block of `text`, if any.
std::optional<PemBlock> FirstPemBlock(absl::string_view text) {
  BioPtr bio = MemBio(text);
  if (bio == nullptr) return std::nullopt;
  return NextPemBlock(bio.get());
}

}  // namespace

// Gives the key only for a PKCS #8 structure that is exactly an Ed25519 key, and null for
// everything else, which callers must not take as a final error.
PkeyPtr Ed25519FromPkcs8(absl::string_view der) {
  // OpenSSL's own decoding sets up a key decoder each time, which costs
  // more than all the rest of reading the key files. The errors of this
  // attempt are dropped: on any doubt the caller decodes the usual way.
  ERR_set_mark();
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  PkeyPtr key;
  const ASN1_OBJECT* oid = nullptr;
  const unsigned char* inner = nullptr;
  int inner_len = 0;
  const X509_ALGOR* alg = nullptr;
  // p must have reached the end, so bytes after the structure rule this path out.
  if (info != nullptr && p == begin + der.size() &&
      PKCS8_pkey_get0(&oid, &inner, &inner_len, &alg, info) == 1 &&
      OBJ_obj2nid(oid) == NID_ED25519) {
    int param_type = 0;
    X509_ALGOR_get0(nullptr, &param_type, nullptr, alg);
    const unsigned char* q = inner;
    // Ed25519 has no algorithm parameters, so a structure that carries some is left to the general
    // decoder.
    ASN1_OCTET_STRING* raw = param_type == V_ASN1_UNDEF
                                 ? d2i_ASN1_OCTET_STRING(nullptr, &q, inner_len)
                                 : nullptr;
    if (raw != nullptr) {
      // The key is an octet string inside the outer one: 2 bytes of tag and length and 32 of key,
      // so inner_len is 34 and q must end exactly there.
      if (q == inner + inner_len && ASN1_STRING_length(raw) == 32) {
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               ASN1_STRING_get0_data(raw), 32));
      }
      // raw is a separate copy of the key and needs its own wipe.
      OPENSSL_cleanse(const_cast<unsigned char*>(ASN1_STRING_get0_data(raw)),
                      static_cast<size_t>(ASN1_STRING_length(raw)));
      ASN1_OCTET_STRING_free(raw);
    }
  }
  // inner and alg point into info, so it is freed only after their last use.
  PKCS8_PRIV_KEY_INFO_free(info);
  // Drops the errors queued since the mark and keeps those from before it.
  ERR_pop_to_mark();
  return key;
}

// The list ends at the first block that cannot be decoded, just as at the end of the text; blocks
// before it are kept.
std::vector<PemBlock> DecodePemBlocks(absl::string_view text) {
  std::vector<PemBlock> blocks;
  BioPtr bio = MemBio(text);
  if (bio == nullptr) return blocks;
  while (std::optional<PemBlock> block = NextPemBlock(bio.get())) {
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

absl::StatusOr<X509Ptr> ParseCertificate(absl::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("x509: ", OpenSslReason("malformed certificate")));
  }
  // d2i_X509 moves p past what it parsed; bytes left over make the certificate invalid.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return absl::InvalidArgumentError("x509: trailing data");
  }
  return cert;
}

// Looks at the first block whatever its label: a key placed before the certificate is an error
// here and is not skipped.
absl::StatusOr<X509Ptr> certFromPEM(absl::string_view pem) {
  std::optional<PemBlock> block = FirstPemBlock(pem);
  if (!block) return absl::InvalidArgumentError("cannot load pem cert");
  return ParseCertificate(block->der);
}

// Parses the first block, which must be labelled "PRIVATE KEY" (PKCS #8, Ed25519 or RSA) or "RSA
// PRIVATE KEY" (PKCS #1). Once der holds the content, each return has to wipe it first; a new
// branch must do the same.
absl::StatusOr<PkeyPtr> privateKeyFromPEM(absl::string_view pem) {
  std::optional<PemBlock> block = FirstPemBlock(pem);
  if (!block) return absl::InvalidArgumentError("cannot parse private key");
  std::string der = std::move(block->der);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  PkeyPtr key;
  if (block->type == "PRIVATE KEY") {
    // The quick way first. Null means only that it does not apply; p is still at the start for the
    // general decoder.
    key = Ed25519FromPkcs8(der);
    if (key != nullptr) {
      OPENSSL_cleanse(der.data(), der.size());
      return key;
    }
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info != nullptr) {
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (key == nullptr) {
      OPENSSL_cleanse(der.data(), der.size());
      return absl::InvalidArgumentError(
          absl::StrCat("pkcs8: ", OpenSslReason("malformed private key")));
    }
    // SignRaw treats any key that is not Ed25519 as RSA, so other types, such as EC, are turned
    // away here.
    int id = EVP_PKEY_get_id(key.get());
    if (id != EVP_PKEY_ED25519 && id != EVP_PKEY_RSA) {
      const char* name = EVP_PKEY_get0_type_name(key.get());
      OPENSSL_cleanse(der.data(), der.size());
      return absl::InvalidArgumentError(absl::StrCat(
          "unsupported private key type ", name != nullptr ? name : "unknown"));
    }
  } else if (block->type == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (key == nullptr) {
      OPENSSL_cleanse(der.data(), der.size());
      return absl::InvalidArgumentError(
          absl::StrCat("pkcs1: ", OpenSslReason("malformed private key")));
    }
  } else {
    OPENSSL_cleanse(der.data(), der.size());
    return absl::InvalidArgumentError(
        absl::StrCat("Not support Private Key type: ", block->type));
  }
  OPENSSL_cleanse(der.data(), der.size());
  return key;
}

// Gives the last serialNumber of the subject, or an empty string when there is none.
std::string SubjectSerialNumber(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return "";
  int index = -1;
  int last = -1;
  // Each search starts after the index passed in, hence -1 at first. With serialNumber entries at
  // 1 and 3, index goes 1, 3, -1 and last stays 3.
  while ((index = X509_NAME_get_index_by_NID(subject, NID_serialNumber, index)) >= 0) {
    last = index;
  }
  if (last < 0) return "";
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    ERR_clear_error();
    // Not convertible: take the attribute's bytes as they are.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
  }
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  // ASN1_STRING_to_UTF8 allocated this buffer, and the caller has to free it.
  OPENSSL_free(utf8);
  return text;
}

// Signs message as it is, with no digest chosen here. Either branch calls OpenSSL twice: with a
// null buffer to learn the size, then to write the signature. The RSA padding takes at least 11
// bytes, so a 2048-bit key (256 bytes) signs at most 245 bytes of message and a longer one is an
// error.
absl::StatusOr<std::string> SignRaw(EVP_PKEY* key, absl::string_view message) {
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  std::string sig;
  size_t sig_len = 0;
  if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument must be null for Ed25519, which does its own hashing.
    bool ok = ctx != nullptr &&
              EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &sig_len, msg, message.size()) == 1;
    if (ok) {
      sig.resize(sig_len);
      ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()),
                          &sig_len, msg, message.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) {
      return absl::InternalError(
          absl::StrCat("ed25519: ", OpenSslReason("signing failed")));
    }
  } else {
    // No signature digest is set, so OpenSSL pads the message itself as the
    // block of type 1 (0x00 0x01 0xff.. 0x00 message).
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &sig_len, msg, message.size()) == 1;
    if (ok) {
      sig.resize(sig_len);
      ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()),
                         &sig_len, msg, message.size()) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
      return absl::InvalidArgumentError(
          absl::StrCat("rsa: ", OpenSslReason("signing failed")));
    }
  }
  // The second call sets sig_len to the bytes really written, which may be fewer than the size
  // first reported.
  sig.resize(sig_len);
  return sig;
}

std::string CertToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioContents(bio.get());
}

// Writes the key as unencrypted PEM, so the caller has to wipe the result.
std::string KeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
    // The PKCS #8 form of an Ed25519 key is fixed bytes and the key: written
    // here as OpenSSL's key encoder writes it, without setting one up.
    static constexpr unsigned char kPrefix[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30,
                                                  0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,
                                                  0x04, 0x22, 0x04, 0x20};
    unsigned char der[sizeof kPrefix + 32];
    // Capacity on the way in, bytes written on the way out; prefix and key make 16 + 32 = 48
    // bytes.
    size_t len = 32;
    std::memcpy(der, kPrefix, sizeof kPrefix);
    if (EVP_PKEY_get_raw_private_key(key, der + sizeof kPrefix, &len) == 1 && len == 32) {
      PEM_write_bio(bio.get(), PEM_STRING_PKCS8INF, "", der, sizeof der);
      OPENSSL_cleanse(der, sizeof der);
      return BioContents(bio.get());
    }
    // The raw key could not be had: clean up and fall through to OpenSSL's encoder, which also
    // serves the other key types.
    OPENSSL_cleanse(der, sizeof der);
    ERR_clear_error();
  }
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioContents(bio.get());
}

}  // namespace zozurid::sdk
