// The process-start floor of a program linked like zozurid-notify: it refers
// to what zozurid-notify uses of each library it links (a TLS channel, a
// message, the descriptor pool, Abseil strings, OpenSSL, ICU, uriparser), so
// that a static link takes in the same code and every shared object is
// loaded and initialised, and it exits without doing any of it.
#include <openssl/crypto.h>
#include <unicode/utypes.h>
#include <uriparser/Uri.h>

#include <cstdio>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include "absl/strings/str_cat.h"

int main(int argc, char** argv) {
  // Never true when run by the benchmark.
  if (argc > 1) {
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateChannel(argv[1], grpc::SslCredentials(grpc::SslCredentialsOptions()));
    google::protobuf::Empty empty;
    UriUriA uri;
    const char* error = nullptr;
    std::string text = absl::StrCat(
        grpc::Version(), " ", channel->GetLoadBalancingPolicyName(), " ",
        empty.SerializeAsString(), " ",
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(argv[1]) !=
            nullptr,
        " ", OpenSSL_version(OPENSSL_VERSION), " ", u_errorName(U_ZERO_ERROR), " ",
        uriParseSingleUriA(&uri, argv[1], &error));
    std::puts(text.c_str());
  }
  return 0;
}
