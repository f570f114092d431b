// Stubbed calls through the emulated gateway with few and with many stubs.
//
//   zozurid-bench-stubs [--seconds S]   calls/s, p50, p99 with 2 and 10,000
//                                       stubs, and with 2 templated ones
//                                       (default 3 s per case)
//   zozurid-bench-stubs --operators     the same for stubs with operators
//                                       beside their literal key (and alone)
//   zozurid-bench-stubs --soak N        N calls against 10,000 stubs, the
//                                       process's resident set along the way
//   zozurid-bench-stubs --call UID      one call through the box's socket
//                                       (/vuzuzi), as a COMMAND of
//                                       zozurid-boxsim: start to first answer
//
// The stubs are those of bench/stub_registry.py: UserManager/QueryUserInfo,
// each matching its own uid ("user-000000" ...); the calls ask for the
// last one, so a table that scans answers with the last stub it tries.
// The emulator runs in this process as zozurid-boxsim runs it (a call
// record made per call, the journal at its default size); callers use the
// client kit's gateway record over one shared connection.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/box/emulator.h"
#include "common/users.grpc.pb.h"
#include "google/protobuf/empty.pb.h"
#include "load.h"
#include "zozurid/sdk/gateway.h"

namespace {

namespace sdk = ::zozurid::sdk;
namespace common = ::cloud::zozurid::apis::common;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "zozurid-bench-stubs: %s\n", what.c_str());
  std::exit(1);
}

std::string Uid(int i) { return absl::StrFormat("user-%06d", i); }

// As bench/stub_registry.py writes it; with `templated`, each reply is
// filled in from the request instead: {"uid": "{{request.uid}}", ...}.
std::string Registry(int n, bool templated = false) {
  std::string out = R"({"users": [], "stubs": [)";
  for (int i = 0; i < n; ++i) {
    absl::StrAppend(&out, i == 0 ? "\n" : ",\n",
                    R"({"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", )",
                    R"("match": {"uid": ")", Uid(i), R"("}, )",
                    templated ? R"("reply": {"uid": "{{request.uid}}", "nickname": "User {{request.uid}}"}})"
                              : absl::StrCat(R"("reply": {"uid": ")", Uid(i),
                                             R"(", "nickname": "User )", i, R"("}})"));
  }
  return out + "]}";
}

// Stubs of UserManager/UpdateUserInfo, each matching its own uid: with
// `operators`, every other one also asks for a nickname by $regex (stubs
// 1, 5, 9, ...) or a phone number by $contains (3, 7, 11, ..., the last
// of 10,000 among them); with `unindexed`, the first half ask by $regex
// alone, with no literal key to index them by.
std::string OperatorRegistry(int n, bool operators, bool unindexed = false) {
  std::string out = R"({"users": [], "stubs": [)";
  for (int i = 0; i < n; ++i) {
    std::string match = absl::StrCat(R"({"uid": ")", Uid(i), R"("})");
    if (unindexed && i < n / 2) {
      match = absl::StrCat(R"({"nickname": {"$regex": "Nobody )", i, R"( [0-9]+"}})");
    } else if (operators && i % 4 == 1) {
      match = absl::StrCat(R"({"uid": ")", Uid(i), R"(", "nickname": {"$regex": "User [0-9]+"}})");
    } else if (operators && i % 4 == 3) {
      match = absl::StrCat(R"({"uid": ")", Uid(i),
                           R"(", "phoneNumber": {"$contains": {"$startsWith": "555-"}}})");
    }
    absl::StrAppend(&out, i == 0 ? "\n" : ",\n",
                    R"({"method": "cloud.zozurid.apis.common.UserManager/UpdateUserInfo", )",
                    R"("match": )", match, "}");
  }
  return out + "]}";
}

std::unique_ptr<sdk::APIGateway> Dial(const std::filesystem::path& certs,
                                      const std::string& target) {
  auto cred = sdk::BuildClientCredOption((certs / "box.crt").string(),
                                         (certs / "app.key").string(),
                                         (certs / "app.crt").string());
  if (!cred.ok()) Die(std::string(cred.status().message()));
  auto gw = sdk::DialAPIGateway(target, cred->creds, *cred,
                                std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!gw.ok()) Die(std::string(gw.status().message()));
  return *std::move(gw);
}

bool Call(sdk::APIGateway& gw, const std::string& uid) {
  grpc::ClientContext ctx;
  common::UserID request;
  request.set_uid(uid);
  common::UserInfo reply;
  return gw.Users->QueryUserInfo(&ctx, request, &reply).ok() && reply.uid() == uid;
}

// An update of `uid` that every stub above of that uid applies to; a call
// that no stub answers fails (the box has no users).
bool Update(sdk::APIGateway& gw, const std::string& uid) {
  grpc::ClientContext ctx;
  common::UpdateUserInfoRequest request;
  request.set_uid(uid);
  request.set_nickname("User 9999");
  request.add_phone_number("+1 555-0100");
  request.add_phone_number("555-9999");
  google::protobuf::Empty reply;
  return gw.Users->UpdateUserInfo(&ctx, request, &reply).ok();
}

// The resident set of this process, in KiB.
long RssKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Box {
  std::filesystem::path dir;
  std::unique_ptr<boxsim::Emulator> emulator;
  std::unique_ptr<sdk::APIGateway> gw;
};

Box Start(int stubs, bool templated = false, const std::string& text = "") {
  Box box;
  box.dir = std::filesystem::temp_directory_path() /
            absl::StrCat("zozurid-bench-stubs-", getpid(), "-", stubs);
  std::filesystem::remove_all(box.dir);
  auto registry =
      boxsim::ParseRegistry(text.empty() ? Registry(stubs, templated) : text, "bench");
  if (!registry.ok()) Die(std::string(registry.status().message()));
  boxsim::EmulatorOptions o;
  o.certs_dir = box.dir / "certs";
  o.socket_path = (box.dir / "gateway.socket").string();
  o.on_call = [](const boxsim::GatewayCall& call) {
    if (boxsim::CallLine(call).empty()) Die("no call line");
  };
  auto emulator = boxsim::Emulator::Start(*registry, o);
  if (!emulator.ok()) Die(std::string(emulator.status().message()));
  box.emulator = *std::move(emulator);
  box.gw = Dial(o.certs_dir, "unix:" + o.socket_path);
  return box;
}

void Stop(Box& box) {
  box.gw.reset();
  box.emulator->Shutdown();
  std::filesystem::remove_all(box.dir);
}

using bench::Figures;

// `callers` threads ask for `uid` back to back for `seconds`.
Figures Run(sdk::APIGateway& gw, const std::string& uid, int callers, double seconds) {
  return bench::RunLoad(callers, seconds, [&] { return Call(gw, uid); });
}

void Rates(double seconds) {
  std::printf("UserManager/QueryUserInfo answered by the last of N stubs, %.0f s per case\n\n",
              seconds);
  std::printf("%-9s %-8s %12s %10s %10s %8s\n", "callers", "stubs", "calls/s", "p50 us", "p99 us",
              "ratio");
  for (int callers : {1, 16}) {
    double few = 0;
    // The last row: 2 stubs whose replies are rendered per call.
    for (auto [n, templated] : {std::pair{2, false}, {10000, false}, {2, true}}) {
      Box box = Start(n, templated);
      Figures f = Run(*box.gw, Uid(n - 1), callers, seconds);
      Stop(box);
      if (n == 2 && !templated) few = f.calls_per_second;
      std::printf("%-9d %-8s %12.0f %10.0f %10.0f %8.2f\n", callers,
                  absl::StrCat(n, templated ? " tmpl" : "").c_str(), f.calls_per_second, f.p50_us,
                  f.p99_us, f.calls_per_second / few);
      std::fflush(stdout);
    }
  }
}

// As Rates, for stubs with operators beside their literal key: 2 plain
// stubs, 10,000 of which half have operators, and 10,000 of which half have
// operators alone (not indexed); the time to read each registry too.
void OperatorRates(double seconds) {
  std::printf("UserManager/UpdateUserInfo answered by the last of N stubs, %.0f s per case\n\n",
              seconds);
  std::printf("%-9s %-16s %9s %12s %10s %10s %8s\n", "callers", "stubs", "read ms", "calls/s",
              "p50 us", "p99 us", "ratio");
  struct Case {
    int n;
    bool operators, unindexed;
    const char* name;
  };
  for (int callers : {1, 16}) {
    double few = 0;
    for (Case c : {Case{2, false, false, "2 plain"}, Case{10000, true, false, "10000, half ops"},
                   Case{10000, false, false, "10000 plain"},
                   Case{10000, false, true, "10000, half bare"}}) {
      const std::string text = OperatorRegistry(c.n, c.operators, c.unindexed);
      const auto start = Clock::now();
      auto registry = boxsim::ParseRegistry(text, "bench");
      const double read_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!registry.ok()) Die(std::string(registry.status().message()));
      Box box = Start(c.n, false, text);
      if (!Update(*box.gw, Uid(c.n - 1))) {
        Die(absl::StrCat(c.name, ": the last stub did not answer"));
      }
      Figures f = bench::RunLoad(callers, seconds, [&] { return Update(*box.gw, Uid(c.n - 1)); });
      Stop(box);
      if (c.n == 2) few = f.calls_per_second;
      std::printf("%-9d %-16s %9.1f %12.0f %10.0f %10.0f %8.2f\n", callers, c.name, read_ms,
                  f.calls_per_second, f.p50_us, f.p99_us, f.calls_per_second / few);
      std::fflush(stdout);
    }
  }
}

// `calls` calls by 16 callers against 10,000 stubs; the resident set after
// each tenth of them.
void Soak(long calls) {
  Box box = Start(10000);
  std::printf("%ld calls against 10000 stubs, 16 callers; journal at its default size\n\n",
              calls);
  std::printf("%12s %10s %10s\n", "calls", "RSS MiB", "calls/s");
  std::printf("%12d %10.1f\n", 0, RssKib() / 1024.0);
  const long step = std::max(1L, calls / 10);
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  for (long done = 0; done < calls; done += step) {
    const long until = std::min(calls, done + step);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < until) {
          if (!Call(*box.gw, Uid(9999))) failed = true;
        }
      });
    }
    for (auto& th : threads) th.join();
    next = until;
    if (failed) Die("a call failed");
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%12ld %10.1f %10.0f\n", until, RssKib() / 1024.0, (until - done) / elapsed);
    std::fflush(stdout);
  }
  Stop(box);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  long soak = 0;
  bool operators = false;
  std::string call;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--soak" && i + 1 < argc) {
      soak = std::atol(argv[++i]);
    } else if (arg == "--operators") {
      operators = true;
    } else if (arg == "--call" && i + 1 < argc) {
      call = argv[++i];
    } else {
      Die("usage: zozurid-bench-stubs [--seconds S] [--operators] | --soak CALLS | --call UID");
    }
  }
  boxsim::QuietLibraryLogging();
  if (!call.empty()) {
    auto gw = Dial(std::filesystem::path(sdk::kBoxCertFile).parent_path(),
                   sdk::kGatewaySocketTarget);
    return Call(*gw, call) ? 0 : 1;
  }
  if (soak > 0) {
    Soak(soak);
  } else if (operators) {
    OperatorRates(seconds);
  } else {
    Rates(seconds);
  }
  return 0;
}
