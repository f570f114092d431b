// The libraries' log lines: the kit leaves them on standard error unless the
// program asks for quiet. Each case runs in a child process of its own,
// which dials a server whose TLS handshake fails (it speaks plain text).
#include "zozurid/sdk/logging.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "boxsim/box/pki.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "local_server.h"
#include "zozurid/sdk/clients/version.h"
#include "zozurid/sdk/dial.h"

namespace zozurid::sdk {
namespace {

using namespace std::chrono_literals;

class LibraryLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child starts afresh: no thread of gRPC's runs in it yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  // Dials a plain-text server with TLS until the handshake has failed a few
  // times, then ends the process.
  [[noreturn]] static void DialFailingHandshake() {
    unsetenv("GRPC_VERBOSITY");  // gRPC's own default, whatever the caller's
    std::string address;
    sys::VersionInfoServiceServer version;
    std::unique_ptr<grpc::Server> server = StartLocalServer({&version}, &address);
    absl::StatusOr<boxsim::Authority> ca = boxsim::Authority::Create("roots");
    if (server == nullptr || !ca.ok()) _exit(2);
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ca->cert_pem();
    absl::StatusOr<std::shared_ptr<grpc::Channel>> conn =
        DialBlocking(address, grpc::SslCredentials(tls), std::chrono::steady_clock::now() + 300ms);
    _exit(conn.status().code() == absl::StatusCode::kDeadlineExceeded ? 0 : 3);
  }
};

TEST_F(LibraryLogging, GrpcLogsThroughTheKitByDefault) {
  EXPECT_EXIT(DialFailingHandshake(), ::testing::ExitedWithCode(0), "Handshake failed");
}

TEST_F(LibraryLogging, QuietOnRequest) {
  EXPECT_EXIT(
      {
        QuietLibraryLogging();
        QuietLibraryLogging();  // again: no harm
        DialFailingHandshake();
      },
      ::testing::ExitedWithCode(0), ::testing::Eq(std::string()));
}

}  // namespace
}  // namespace zozurid::sdk
