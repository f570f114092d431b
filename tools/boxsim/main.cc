// zozurid-boxsim: serves a fake box on this machine until SIGINT or SIGTERM.
//
//   zozurid-boxsim --dir DIR [--socket PATH] [--tcp] [--devices N] [--uid UID]
//
// Makes a fresh PKI, writes box.crt, app.crt and app.key into DIR, starts an
// API gateway (mutual TLS on the Unix socket PATH and/or plain TCP on
// 127.0.0.1) listing N online devices for UID, and prints the addresses.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "boxsim/boxsim.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zozurid-boxsim --dir DIR [--socket PATH] [--tcp] "
               "[--devices N] [--uid UID]\n");
  return 2;
}

int Fail(const absl::Status& s) {
  std::fprintf(stderr, "zozurid-boxsim: %s\n", s.ToString().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, socket_path, uid = "u";
  bool tcp = false;
  int count = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--tcp") {
      tcp = true;
    } else if (arg == "--dir" && has_value) {
      dir = argv[++i];
    } else if (arg == "--socket" && has_value) {
      socket_path = argv[++i];
    } else if (arg == "--uid" && has_value) {
      uid = argv[++i];
    } else if (arg == "--devices" && has_value) {
      if (!absl::SimpleAtoi(argv[++i], &count) || count < 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (dir.empty() || (socket_path.empty() && !tcp)) return Usage();

  // Block the stop signals before any gRPC thread starts, so that only
  // sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  boxsim::QuietGrpcLogging();
  absl::StatusOr<boxsim::Pki> pki = boxsim::MakePki();
  if (!pki.ok()) return Fail(pki.status());
  if (absl::Status s = boxsim::WriteCredentials(*pki, dir); !s.ok()) return Fail(s);

  boxsim::GatewayOptions gopts = boxsim::GatewayOptions::For(*pki, socket_path);
  gopts.plain_tcp = tcp;
  auto gateway = boxsim::FakeGateway::Start(gopts);
  if (!gateway.ok()) return Fail(gateway.status());

  std::vector<std::unique_ptr<boxsim::FakeDevice>> devices;
  for (int i = 1; i <= count; ++i) {
    auto dev = boxsim::FakeDevice::Start(boxsim::DeviceOptions::For(*pki));
    if (!dev.ok()) return Fail(dev.status());
    std::string id = "device-" + std::to_string(i);
    (*gateway)->AddDevice(uid, boxsim::MakeEndDevice(id, "https://" + (*dev)->address(),
                                                     true, "Device " + std::to_string(i)));
    std::printf("device %s: %s\n", id.c_str(), (*dev)->address().c_str());
    devices.push_back(*std::move(dev));
  }
  std::printf("credentials: %s\n", dir.c_str());
  if (!socket_path.empty()) std::printf("gateway unix: %s\n", socket_path.c_str());
  if (tcp) std::printf("gateway tcp: %s\n", (*gateway)->tcp_address().c_str());
  std::printf("uid: %s\n", uid.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);

  for (auto& dev : devices) {
    for (const boxsim::Notification& n : dev->notifications()) {
      std::printf("%s notified: %s / %s\n", dev->address().c_str(), n.title.c_str(),
                  n.body.c_str());
    }
  }
  (*gateway)->Shutdown();
  for (auto& dev : devices) dev->Shutdown();
  return 0;
}
