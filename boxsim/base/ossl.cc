/*
 * Reads certificates and keys from PEM text through memory BIOs, and turns OpenSSL's error queue
 * into statuses. Results are owning pointers, released by their deleters.
 */
#include "boxsim/base/ossl.h"

#include <openssl/pem.h>

#include "absl/strings/str_cat.h"

namespace boxsim::ossl {

absl::Status Error(std::string_view what, absl::StatusCode code) {
  std::string msg(what);
  // Each call removes the oldest entry and gives 0 once the queue is empty, so nothing is left
  // over to show up in a later message.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    absl::StrAppend(&msg, ": ", buf);
  }
  return absl::Status(code, msg);
}

Bio MemIn(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string Drain(BIO* bio) {
  char* p = nullptr;
  // This lends a pointer into the BIO's own memory, hence the copy below.
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, n > 0 ? static_cast<size_t>(n) : 0);
}

absl::StatusOr<X509Ptr> ReadCert(std::string_view pem) {
  // Borrows `pem` without copying; both live until the parse is done.
  Bio in = MemIn(pem);
  X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return Error("no certificate in PEM text",
                 absl::StatusCode::kInvalidArgument);
  }
  return cert;
}

absl::StatusOr<Pkey> ReadKey(std::string_view pem) {
  Bio in = MemIn(pem);
  Pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return Error("no private key in PEM text",
                 absl::StatusCode::kInvalidArgument);
  }
  return key;
}

}  // namespace boxsim::ossl
