// Stubbed unary calls through the emulated gateway, next to their floor.
//
// Starts the emulator (boxsim/) with one stub for
// VersionInfoService/Get and, as the floor, an in-process gRPC server with
// a generated VersionInfoService that answers the same reply; both listen on
// a Unix socket with mutual TLS.  Callers use the client kit's gateway
// record over one shared connection, as an application does, and call Get
// back to back for a fixed time.  Prints calls per second and the median
// and 99th percentile latency at 1 and 16 concurrent callers.
//
//   zozurid-bench-gateway [--seconds S]    (default 3 per case)
//
// Needs no root: the sockets and credentials live in a temporary directory.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "boxsim/base/grpc_util.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/pki.h"
#include "load.h"
#include "sys/version.grpc.pb.h"
#include "zozurid/sdk/gateway.h"

namespace {

namespace sdk = ::zozurid::sdk;
namespace sys = ::cloud::zozurid::apis::sys;
using Clock = std::chrono::steady_clock;

constexpr char kRegistry[] = R"({"users": [], "stubs": [
  {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "9.9.9"}}]})";

class Version final : public sys::VersionInfoService::Service {
  grpc::Status Get(grpc::ServerContext*, const google::protobuf::Empty*,
                   sys::VersionInfo* reply) override {
    reply->set_version("9.9.9");
    return grpc::Status::OK;
  }
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "zozurid-bench-gateway: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<sdk::APIGateway> Dial(const std::filesystem::path& certs,
                                      const std::string& socket) {
  auto cred = sdk::BuildClientCredOption((certs / "box.crt").string(),
                                         (certs / "app.key").string(),
                                         (certs / "app.crt").string());
  if (!cred.ok()) Die(std::string(cred.status().message()));
  auto gw = sdk::DialAPIGateway("unix:" + socket, cred->creds, *cred,
                                std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!gw.ok()) Die(std::string(gw.status().message()));
  return *std::move(gw);
}

using bench::Figures;

// `callers` threads call Get back to back on `gw` for `seconds`.
Figures Run(sdk::APIGateway& gw, int callers, double seconds) {
  return bench::RunLoad(callers, seconds, [&] {
    grpc::ClientContext ctx;
    sys::VersionInfo v;
    return gw.Version->Get(&ctx, {}, &v).ok() && v.version() == "9.9.9";
  });
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      Die("usage: zozurid-bench-gateway [--seconds S]");
    }
  }
  boxsim::QuietLibraryLogging();
  auto dir = std::filesystem::temp_directory_path() /
             ("zozurid-bench-gateway-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);

  // The emulator, as zozurid-boxsim runs it: a call record made per call.
  auto registry = boxsim::ParseRegistry(kRegistry, "bench");
  if (!registry.ok()) Die(std::string(registry.status().message()));
  boxsim::EmulatorOptions o;
  o.certs_dir = dir / "emulator";
  o.socket_path = (dir / "emulator.socket").string();
  std::atomic<long> logged{0};
  o.on_call = [&logged](const boxsim::GatewayCall& call) {
    if (!boxsim::CallLine(call).empty()) ++logged;
  };
  auto box = boxsim::Emulator::Start(*registry, o);
  if (!box.ok()) Die(std::string(box.status().message()));

  // The floor: a generated service in a plain gRPC server.
  auto pki = boxsim::MakePki();
  if (!pki.ok()) Die(std::string(pki.status().message()));
  if (auto s = boxsim::WriteCredentials(*pki, dir / "floor"); !s.ok()) {
    Die(std::string(s.message()));
  }
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = pki->box_crt();
  ssl.pem_key_cert_pairs.push_back({pki->gateway.key_pem, pki->gateway.cert_pem});
  Version version;
  grpc::ServerBuilder builder;
  const std::string floor_socket = (dir / "floor.socket").string();
  builder.AddListeningPort("unix:" + floor_socket, grpc::SslServerCredentials(ssl));
  builder.RegisterService(&version);
  auto floor = builder.BuildAndStart();
  if (!floor) Die("cannot start the floor server");

  auto emulated = Dial(o.certs_dir, o.socket_path);
  auto direct = Dial(dir / "floor", floor_socket);
  std::printf("stubbed unary calls (VersionInfoService/Get), Unix socket with mutual TLS, "
              "%.0f s per case\n\n",
              seconds);
  std::printf("%-9s %-10s %12s %10s %10s\n", "callers", "server", "calls/s", "p50 us", "p99 us");
  for (int callers : {1, 16}) {
    for (auto [name, gw] : {std::pair{"emulator", emulated.get()}, {"floor", direct.get()}}) {
      Figures f = Run(*gw, callers, seconds);
      std::printf("%-9d %-10s %12.0f %10.0f %10.0f\n", callers, name, f.calls_per_second, f.p50_us,
                  f.p99_us);
      std::fflush(stdout);
    }
  }
  emulated.reset();
  direct.reset();
  floor->Shutdown();
  (*box)->Shutdown();
  std::filesystem::remove_all(dir);
  return logged > 0 ? 0 : 1;
}
