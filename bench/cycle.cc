// One test of a box developer's suite, as the test library runs it, over
// and over: open a box, add a stub, dial the box through the kit, make one
// call, verify it, close the box.  Prints the median and the 90th
// percentile of the whole test and of each step.
//
//   zozurid-bench-cycle [TESTS]
//   zozurid-bench-cycle --outage [TESTS]   a test with a 600 ms outage, of
//                                          each kind: from the outage's
//                                          start to the application's next
//                                          answered call
//
// Runs inside an emulator (ZOZURID_BOXSIM_CONSOLE set, the kit's credential
// files in its /vuzuzi): bench/console starts it so.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>

#include "google/protobuf/empty.pb.h"
#include "sys/version.pb.h"
#include "zozurid/boxsim/testing.h"
#include "zozurid/sdk/gateway.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sys = cloud::zozurid::apis::sys;
using zozurid::boxsim::Exactly;
using zozurid::boxsim::Method;
using zozurid::boxsim::TestBox;

constexpr char kVersionGet[] = "cloud.zozurid.apis.sys.VersionInfoService/Get";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "zozurid-bench-cycle: %s\n", what.c_str());
  std::exit(1);
}

// From a 600 ms outage's start to the next call answered on a connection
// made before it, `tests` times per kind of outage: the median and the
// slowest, in ms.
void Outages(int tests) {
  std::printf("  %-22s %9s %9s\n", "600 ms outage, ms", "median", "max");
  for (auto [name, kind] :
       {std::pair{"keeps connections", TestBox::OutageKind::kKeepConnections},
        {"refuses connections", TestBox::OutageKind::kRefuseConnections}}) {
    std::vector<double> ms;
    for (int i = 0; i < tests; ++i) {
      absl::StatusOr<std::unique_ptr<TestBox>> box = TestBox::Open();
      if (!box.ok()) Die(std::string(box.status().message()));
      if (auto id = (*box)->Stub(Method(kVersionGet).ReplyJson(R"({"version": "1"})")); !id.ok()) {
        Die(std::string(id.status().message()));
      }
      (*box)->SetProcessGateway();
      auto gateway = zozurid::sdk::NewAPIGateway(Clock::now() + std::chrono::seconds(5));
      if (!gateway.ok()) Die(std::string(gateway.status().message()));
      auto call = [&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        sys::VersionInfo got;
        return (*gateway)->Version->Get(&ctx, google::protobuf::Empty(), &got).ok();
      };
      if (!call()) Die("the first call failed");
      const auto start = Clock::now();
      if (absl::Status s = (*box)->Outage(absl::Milliseconds(600), kind); !s.ok()) {
        Die(std::string(s.message()));
      }
      // An application that retries every 10 ms.
      while (!call()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-22s %9.0f %9.0f\n", name, ms[ms.size() / 2], ms.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--outage") {
    const int tests = argc > 2 ? std::atoi(argv[2]) : 5;
    if (tests < 1) Die("usage: zozurid-bench-cycle --outage [TESTS]");
    Outages(tests);
    return 0;
  }
  const int tests = argc > 1 ? std::atoi(argv[1]) : 40;
  if (tests < 1) Die("usage: zozurid-bench-cycle [TESTS]");
  const char* steps[] = {"open", "stub", "dial", "call", "verify", "close", "whole test"};
  std::map<std::string, std::vector<double>> ms;
  auto since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  for (int i = 0; i < tests + 3; ++i) {  // the first three warm up
    std::map<std::string, double> took;
    const auto begin = Clock::now();
    auto t = Clock::now();
    absl::StatusOr<std::unique_ptr<TestBox>> box = TestBox::Open();
    if (!box.ok()) Die(std::string(box.status().message()));
    took["open"] = since(t);
    t = Clock::now();
    sys::VersionInfo info;
    info.set_version("9.9.9");
    if (auto id = (*box)->Stub(Method(kVersionGet).Reply(info)); !id.ok()) {
      Die(std::string(id.status().message()));
    }
    took["stub"] = since(t);
    t = Clock::now();
    (*box)->SetProcessGateway();
    auto gateway = zozurid::sdk::NewAPIGateway(Clock::now() + std::chrono::seconds(5));
    if (!gateway.ok()) Die(std::string(gateway.status().message()));
    took["dial"] = since(t);
    t = Clock::now();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    sys::VersionInfo got;
    grpc::Status s = (*gateway)->Version->Get(&ctx, google::protobuf::Empty(), &got);
    if (!s.ok() || got.version() != "9.9.9") Die("the call: " + s.error_message());
    took["call"] = since(t);
    t = Clock::now();
    if (absl::Status v = (*box)->Verify(Method(kVersionGet), Exactly(1)); !v.ok()) {
      Die(std::string(v.message()));
    }
    took["verify"] = since(t);
    gateway->reset();
    t = Clock::now();
    box->reset();
    took["close"] = since(t);
    took["whole test"] = since(begin);
    if (i < 3) continue;
    for (const auto& [step, value] : took) ms[step].push_back(value);
  }
  std::printf("  %-12s %9s %9s\n", "ms", "median", "p90");
  for (const char* step : steps) {
    std::vector<double>& v = ms[step];
    std::sort(v.begin(), v.end());
    std::printf("  %-12s %9.2f %9.2f\n", step, v[v.size() / 2],
                v[std::min(v.size() - 1, v.size() * 9 / 10)]);
  }
  return 0;
}
