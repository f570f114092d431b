// zozurid-bench-floor: the floor of zozurid-notify's cost, in one process.
//
// Makes the same dials, handshakes and calls as zozurid-notify, with the
// same gRPC and TLS stack, linked the same way, but loads the credentials
// once and starts no process per run. One run: dial the gateway (Unix
// socket, mutual TLS) and list the user's devices; then per device: dial
// with mutual TLS, request a token, close; dial again and notify with the
// token as call metadata.
//
// Reads from standard input "UID_ONE UID_MANY DEVICES RUNS": after one
// unmeasured run of each uid, RUNS runs of UID_ONE (one device) and RUNS of
// UID_MANY (DEVICES devices) take turns. Writes one line
//   ok ONE_WALL_MS ONE_CPU_MS MANY_WALL_MS MANY_CPU_MS
// with the medians of wall time and of user+sys CPU (getrusage deltas).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "auth_token_internal.h"
#include "grpcpp/client_context.h"
#include "localdevice/notification.pb.h"
#include "zozurid/sdk/clients.h"
#include "zozurid/sdk/dial.h"
#include "zozurid/sdk/gateway.h"

namespace {

namespace sdk = zozurid::sdk;
namespace common_pb = ::cloud::zozurid::apis::common;
namespace local_pb = ::cloud::zozurid::apis::localdevice;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "zozurid-bench-floor: %s\n", what.c_str());
  std::exit(1);
}

double CpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct Loaded {
  sdk::DialOption cred;
  local_pb::RequestAuthTokenRequest token_request;
};

// The device API host of "https://HOST:PORT" as the command dials it.
std::string Target(const std::string& url) {
  std::string host = url.substr(url.find("://") + 3);
  return "dns:///" + host.substr(0, host.find('/'));
}

void NotifyDevice(const Loaded& l, sdk::Deadline deadline, const std::string& url) {
  const std::string target = Target(url);
  std::string token;
  {
    auto conn = sdk::DialBlocking(target, l.cred.creds, deadline);
    if (!conn.ok()) Die(conn.status().ToString());
    grpc::ClientContext context;
    context.set_deadline(deadline);
    local_pb::RequestAuthTokenResponse reply;
    grpc::Status s = sdk::localdevice::NewPermissionManagerClient(*conn)->RequestAuthToken(
        &context, l.token_request, &reply);
    if (!s.ok()) Die("token: " + s.error_message());
    token = reply.token();
  }
  auto conn = sdk::DialBlocking(target, l.cred.creds, deadline);
  if (!conn.ok()) Die(conn.status().ToString());
  local_pb::NotifyRequest request;
  request.set_title("Benchmark");
  request.set_body("A notification from the benchmark.");
  grpc::ClientContext context;
  context.set_deadline(deadline);
  context.AddMetadata("raz_dapi_auth_token", token);
  local_pb::NotifyResponse reply;
  grpc::Status s =
      sdk::localdevice::NewNotificationServiceClient(*conn)->Notify(&context, request, &reply);
  if (!s.ok()) Die("notify: " + s.error_message());
}

void RunOnce(const Loaded& l, const std::string& uid, int want) {
  const sdk::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  common_pb::ListEndDeviceReply devices;
  {
    auto conn = sdk::DialBlocking(sdk::kGatewaySocketTarget, l.cred.creds, deadline);
    if (!conn.ok()) Die(conn.status().ToString());
    grpc::ClientContext context;
    context.set_deadline(deadline);
    common_pb::ListEndDeviceRequest request;
    request.set_uid(uid);
    grpc::Status s =
        sdk::common::NewEndDeviceServiceClient(*conn)->ListEndDevices(&context, request, &devices);
    if (!s.ok()) Die("list: " + s.error_message());
  }
  if (devices.devices_size() != want) Die("unexpected number of devices for " + uid);
  for (const auto& d : devices.devices()) NotifyDevice(l, deadline, d.device_api_url());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  std::string one, many;
  int devices = 0, runs = 0;
  if (!(std::cin >> one >> many >> devices >> runs) || devices < 1 || runs < 1) {
    Die("want UID_ONE UID_MANY DEVICES RUNS on standard input");
  }
  auto cred = sdk::BuildClientCredOption(sdk::kBoxCertFile, sdk::kAppKeyFile, sdk::kAppCertFile);
  if (!cred.ok()) Die(cred.status().ToString());
  auto request = sdk::genRequestAuthTokenRequest();
  if (!request.ok()) Die(request.status().ToString());
  const Loaded loaded{*std::move(cred), *std::move(request)};

  RunOnce(loaded, one, 1);
  RunOnce(loaded, many, devices);
  std::vector<double> one_wall, one_cpu, many_wall, many_cpu;
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool is_one = (k + r) % 2 == 0;
      const auto start = std::chrono::steady_clock::now();
      const double cpu = CpuMs();
      RunOnce(loaded, is_one ? one : many, is_one ? 1 : devices);
      const double wall_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      (is_one ? one_wall : many_wall).push_back(wall_ms);
      (is_one ? one_cpu : many_cpu).push_back(CpuMs() - cpu);
    }
  }
  std::printf("ok %.3f %.3f %.3f %.3f\n", Median(one_wall), Median(one_cpu), Median(many_wall),
              Median(many_cpu));
  std::fflush(stdout);
  _exit(0);
}
