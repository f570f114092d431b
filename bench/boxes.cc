// Many boxes in one emulator (boxsim/box/boxes.h): what a box costs.
//
//   zozurid-bench-boxes [--boxes N] [--seconds S] [--callers C] [--runs R]
//
// Runs the emulator's boxes and console in this process, as zozurid-boxsim
// runs them (a call line made per call), every box from the built-in sample
// registry (three users, eight device APIs), and prints:
//   - the time to make a box: Boxes::Create, and POST /api/boxes through
//     the console (median and 99th percentile of N each), and to close one
//     (DELETE /api/boxes/ID);
//   - memory per box: the growth of this process's resident set over N
//     boxes, divided by N;
//   - stubbed unary calls (VersionInfoService/Get, answered by the
//     registry's stub) per second over plain TCP from C callers: all to one
//     box (each caller over a channel of its own), and spread over the N
//     boxes (each box over a channel of its own, called by one of the
//     callers, who share the boxes out), with the ratio of the two: the
//     cases take turns for R rounds of S seconds each, and each is given by
//     its median round.
// The targets: at most 5 ms (median) to make a box, 2 MiB per box, and
// N = 100 boxes answering at least 0.8 times the calls of one.
//
// Needs no root: the first box writes no files and serves plain TCP only.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/box/boxes.h"
#include "boxsim/console/console.h"
#include "boxsim/run/run.h"
#include "load.h"
#include "rapidjson/document.h"
#include "sys/version.grpc.pb.h"

namespace {

namespace sys = ::cloud::zozurid::apis::sys;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "zozurid-bench-boxes: %s\n", what.c_str());
  std::exit(1);
}

// The resident set of this process, in KiB.
long RssKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median and the 99th percentile of `ms`.
std::pair<double, double> Spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
  return {at(0.5), at(0.99)};
}

void PrintTimes(const char* what, const std::vector<double>& ms, const char* target) {
  auto [p50, p99] = Spread(ms);
  std::printf("  %-22s %9.2f %9.2f   %s\n", what, p50, p99, target);
  std::fflush(stdout);
}

struct Client {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<sys::VersionInfoService::Stub> stub;
};

// A channel of its own connection: gRPC would otherwise share one
// connection between the channels to one address, so that the callers of
// one box would all call over one connection (as no workers of a suite in
// processes of their own do) and those of many boxes over many.
Client Connect(const std::string& address) {
  Client c;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  c.channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  if (!c.channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    Die("cannot connect to " + address);
  }
  c.stub = sys::VersionInfoService::NewStub(c.channel);
  return c;
}

bool Call(Client& c) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  sys::VersionInfo v;
  return c.stub->Get(&ctx, {}, &v).ok() && v.version() == "1.9.3";
}

}  // namespace

int main(int argc, char** argv) {
  int n = 100, callers = 16, runs = 3;
  double seconds = 2;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--boxes" && i + 1 < argc) {
      n = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--callers" && i + 1 < argc) {
      callers = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      Die("usage: zozurid-bench-boxes [--boxes N] [--seconds S] [--callers C] [--runs R]");
    }
  }
  if (n < 1 || callers < 1 || runs < 1) Die("give at least one box, caller and round");
  boxsim::QuietLibraryLogging();

  auto registry = boxsim::ParseRegistry(boxsim::SampleRegistry(), "the sample registry");
  if (!registry.ok()) Die(std::string(registry.status().message()));
  boxsim::BoxesOptions o;
  o.first.tcp_address = "127.0.0.1:0";
  std::atomic<long> lines{0};
  o.first.on_call = [&lines](const boxsim::GatewayCall& call) {
    if (!boxsim::CallLine(call).empty()) ++lines;
  };
  o.max_boxes = 2 * n + 10;
  auto boxes = boxsim::Boxes::Start(*registry, o);
  if (!boxes.ok()) Die(std::string(boxes.status().message()));
  auto console = boxsim::Console::Start(**boxes, {"127.0.0.1", 0});
  if (!console.ok()) Die(std::string(console.status().message()));
  httplib::Client http((*console)->url().substr(0, (*console)->url().size() - 1));

  std::printf("boxes of the built-in sample registry (3 users, 8 device APIs), %d of them\n\n",
              n);
  std::printf("  %-22s %9s %9s   %s\n", "ms", "median", "p99", "target");
  // Warm up: the first boxes pay for what gRPC makes once.
  for (int i = 0; i < 5; ++i) {
    auto box = (*boxes)->Create(nullptr);
    if (!box.ok()) Die(std::string(box.status().message()));
    (void)(*boxes)->Close((*box)->id());
  }

  const long rss_before = RssKib();
  std::vector<std::shared_ptr<boxsim::Box>> made;
  std::vector<double> create_ms;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto box = (*boxes)->Create(nullptr);
    create_ms.push_back(Ms(Clock::now() - start));
    if (!box.ok()) Die(std::string(box.status().message()));
    made.push_back(*std::move(box));
  }
  const long rss_after = RssKib();
  PrintTimes("Boxes::Create", create_ms, "at most 5 (median)");

  std::vector<double> post_ms, delete_ms;
  std::vector<std::string> posted;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto res = http.Post("/api/boxes", "{}", "application/json");
    post_ms.push_back(Ms(Clock::now() - start));
    if (!res || res->status != 201) Die("POST /api/boxes failed");
    rapidjson::Document doc;
    doc.Parse(res->body.c_str());
    posted.push_back(doc["id"].GetString());
  }
  PrintTimes("POST /api/boxes", post_ms, "");
  for (const std::string& id : posted) {
    auto start = Clock::now();
    auto res = http.Delete(("/api/boxes/" + id).c_str());
    delete_ms.push_back(Ms(Clock::now() - start));
    if (!res || res->status != 204) Die("DELETE /api/boxes/ID failed");
  }
  PrintTimes("DELETE /api/boxes/ID", delete_ms, "");
  const double per_box = (rss_after - rss_before) / 1024.0 / n;
  std::printf("\n  memory per box: %.2f MiB (RSS %.1f MiB before %d boxes, %.1f after)   "
              "target: at most 2\n\n",
              per_box, rss_before / 1024.0, n, rss_after / 1024.0);

  std::printf("stubbed unary calls (VersionInfoService/Get), plain TCP, %d callers, %.0f s per "
              "case and round\n\n", callers, seconds);
  std::printf("  %-10s %12s %10s %10s %8s\n", "boxes", "calls/s", "p50 us", "p99 us", "ratio");
  // One box: each caller over a channel of its own.  Many: each box over a
  // channel of its own, called by one caller, the callers sharing the boxes
  // out between them (caller i calls boxes i, i + C, ... in turn), as
  // workers of a suite each call their own box.
  std::vector<Client> one_box, each_box;
  for (int i = 0; i < callers; ++i) one_box.push_back(Connect(made[0]->gateway()));
  for (const auto& box : made) each_box.push_back(Connect(box->gateway()));
  // The cases take turns, round after round, so that other load on the
  // machine weighs on both alike; each case's figures are those of its
  // median round.
  std::atomic<int> next_caller{0};
  std::vector<bench::Figures> rounds[2];
  for (int round = 0; round < runs; ++round) {
    for (int spread : {1, n}) {
      thread_local int caller = -1;
      thread_local size_t turn = 0;
      next_caller = 0;
      bench::Figures f = bench::RunLoad(callers, seconds, [&] {
        if (caller < 0) caller = next_caller++ % callers;
        if (spread == 1) return Call(one_box[caller]);
        // The boxes of this caller: caller, caller + C, ... below n.
        const int mine = (n - caller + callers - 1) / callers;
        if (mine == 0) return Call(each_box[(caller + turn++) % n]);
        return Call(each_box[caller + callers * (turn++ % mine)]);
      });
      caller = -1;
      rounds[spread == 1 ? 0 : 1].push_back(f);
    }
  }
  bench::Figures median[2];
  for (int i : {0, 1}) {
    std::sort(rounds[i].begin(), rounds[i].end(),
              [](const bench::Figures& a, const bench::Figures& b) {
                return a.calls_per_second < b.calls_per_second;
              });
    median[i] = rounds[i][rounds[i].size() / 2];
  }
  for (int i : {0, 1}) {
    const bench::Figures& f = median[i];
    std::printf("  %-10d %12.0f %10.0f %10.0f %8.2f%s\n", i == 0 ? 1 : n, f.calls_per_second,
                f.p50_us, f.p99_us, f.calls_per_second / median[0].calls_per_second,
                i == 0 ? "" : "   target: at least 0.8");
  }
  std::printf("  (medians of %d rounds, the cases taking turns)\n", runs);
  one_box.clear();
  each_box.clear();
  (*console)->Shutdown();
  (*boxes)->Shutdown();
  return lines > 0 ? 0 : 1;
}
