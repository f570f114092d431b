// Small RAII and error helpers over OpenSSL, private to the boxsim library.

#ifndef ZOZURID_BOXSIM_BASE_OSSL_H_
#define ZOZURID_BOXSIM_BASE_OSSL_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace boxsim::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Returns `code` with `what` and the drained OpenSSL error queue.
absl::Status Error(std::string_view what,
                   absl::StatusCode code = absl::StatusCode::kInternal);

// A read-only memory BIO over `data`; `data` must outlive it.
Bio MemIn(std::string_view data);

// The whole content of a memory BIO.
std::string Drain(BIO* bio);

// The first certificate of a PEM text.
absl::StatusOr<X509Ptr> ReadCert(std::string_view pem);

// The first private key of a PEM text (PKCS#8 or traditional).
absl::StatusOr<Pkey> ReadKey(std::string_view pem);

}  // namespace boxsim::ossl

#endif  // ZOZURID_BOXSIM_BASE_OSSL_H_
