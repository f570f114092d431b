// A test fixture with a whole box, dialled as an application dials it:
// through the client kit's gateway record, over the transport that the
// test's parameter names ("unix": the Unix socket with mutual TLS; "tcp":
// plain TCP).  StartBox starts the box; TearDown stops it and removes its
// folder.
//
//   class MyTest : public KitBox {};
//   INSTANTIATE_TEST_SUITE_P(Transports, MyTest, ::testing::Values("unix", "tcp"));
//   TEST_P(MyTest, Works) {
//     ASSERT_NO_FATAL_FAILURE(StartBox(R"({"users": []})", {}));
//     ... gw_->Version->Get(Ctx().get(), ...) ...
//   }

#ifndef ZOZURID_BOXSIM_TESTS_KIT_BOX_H_
#define ZOZURID_BOXSIM_TESTS_KIT_BOX_H_

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "boxsim/base/grpc_util.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/registry.h"
#include "boxsim/gateway/access.h"
#include "zozurid/sdk/gateway.h"

class KitBox : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    boxsim::QuietLibraryLogging();
    // Short: the Unix socket's path must fit in 108 bytes.
    static int run = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("boxsim-kit-" + std::to_string(getpid()) + "-" + std::to_string(++run));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    gw_.reset();
    box_.reset();
    std::filesystem::remove_all(dir_);
  }

  bool Tcp() const { return std::string(GetParam()) == "tcp"; }

  // Starts a box of `registry` with `o` (its files, socket and TCP address
  // set here), and dials it: gw_ through the kit, channel_ a plain channel
  // over the same transport.  Call it in ASSERT_NO_FATAL_FAILURE: a box
  // that does not start ends the test.
  void StartBox(const std::string& registry, boxsim::EmulatorOptions o) {
    auto r = boxsim::ParseRegistry(registry, "test");
    ASSERT_TRUE(r.ok()) << r.status();
    o.certs_dir = dir_ / "certs";
    o.socket_path = (dir_ / "sys" / "raz-apis.socket").string();
    o.tcp_address = "127.0.0.1:0";
    auto box = boxsim::Emulator::Start(*r, o);
    ASSERT_TRUE(box.ok()) << box.status();
    box_ = *std::move(box);
    auto cred = zozurid::sdk::BuildClientCredOption((dir_ / "certs" / "box.crt").string(),
                                                    (dir_ / "certs" / "app.key").string(),
                                                    (dir_ / "certs" / "app.crt").string());
    ASSERT_TRUE(cred.ok()) << cred.status();
    const std::string tcp = box_->gateway().tcp_address();
    const std::string unix = "unix:" + o.socket_path;
    channel_ = Tcp() ? grpc::CreateChannel(tcp, grpc::InsecureChannelCredentials())
                     : grpc::CreateChannel(unix, cred->creds);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto gw = Tcp() ? zozurid::sdk::DialAPIGateway(tcp, grpc::InsecureChannelCredentials(),
                                                   *cred, deadline)
                    : zozurid::sdk::DialAPIGateway(unix, cred->creds, *cred, deadline);
    ASSERT_TRUE(gw.ok()) << gw.status();
    gw_ = *std::move(gw);
  }

  // A call context with a deadline `seconds` away and, when `caller` is
  // given, the calling user's metadata entry (present even when empty).
  static std::unique_ptr<grpc::ClientContext> Ctx(const char* caller = nullptr,
                                                  int seconds = 5) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    if (caller != nullptr) ctx->AddMetadata(boxsim::kCallerUidKey, caller);
    return ctx;
  }

  std::filesystem::path dir_;
  std::unique_ptr<boxsim::Emulator> box_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<zozurid::sdk::APIGateway> gw_;
};

#endif  // ZOZURID_BOXSIM_TESTS_KIT_BOX_H_
