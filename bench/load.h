// The load loop of the gateway benchmarks: callers that call back to back
// for a while, and the rate and latency they saw.

#ifndef ZOZURID_BENCH_LOAD_H_
#define ZOZURID_BENCH_LOAD_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace bench {

struct Figures {
  double calls_per_second;
  double p50_us;
  double p99_us;
};

// Calls `call` 200 times to warm up, then from `callers` threads back to
// back for `seconds`.  A call that gives back false ends the program.
inline Figures RunLoad(int callers, double seconds, const std::function<bool()>& call) {
  using Clock = std::chrono::steady_clock;
  auto die = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  };
  for (int i = 0; i < 200; ++i) {
    if (!call()) die("a warm-up call failed");
  }
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = latencies[t];
      mine.reserve(200000);
      for (auto now = Clock::now(); now < end;) {
        if (!call()) failed = true;
        auto done = Clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(done - now).count());
        now = done;
      }
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) die("a call failed");
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, size_t(q * all.size()))]; };
  return {double(all.size()) / elapsed, at(0.50), at(0.99)};
}

}  // namespace bench

#endif  // ZOZURID_BENCH_LOAD_H_
