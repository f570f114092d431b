// How close a box's drawn delays come to the distributions a stub asks for
// (stubs/draw.h): 10,000 draws per case, as the calls of one box draw them
// (call numbers 1, 2, ...; the delay's draws after one chance draw), with
// the figures that tell each distribution apart.
//
//   zozurid-bench-draws [DRAWS] [SEED]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boxsim/stubs/draw.h"
#include "rapidjson/document.h"

namespace {

// The delays drawn, in milliseconds (whole microseconds).
std::vector<double> DrawMany(const boxsim::DelaySpec& spec, uint64_t seed, int n) {
  std::vector<double> out;
  out.reserve(n);
  for (int call = 1; call <= n; ++call) {
    // Each case is fed the same seed and the same call numbers 1 to n, so cases differ only in
    // what their spec makes of them.
    const auto us = spec.Delay(boxsim::Draw(seed, call, 1), boxsim::Draw(seed, call, 2));
    // The cast keeps the fraction: 1500 us becomes 1.5 ms, where integer division would give 1.
    out.push_back(static_cast<double>(us.count()) / 1000);
  }
  return out;
}

// Goes through boxsim::ParseDelay, so the cases are read as delay specs and not built by hand; a
// case it rejects ends the program with the parser's message.
boxsim::DelaySpec Spec(const char* json) {
  rapidjson::Document doc;
  doc.Parse(json);
  auto spec = boxsim::ParseDelay(doc, "delayMs");
  if (!spec.ok()) {
    std::fprintf(stderr, "%s\n", std::string(spec.status().message()).c_str());
    std::exit(1);
  }
  return *spec;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // Takes the element at the rounded-down position and does not interpolate: with 10,000 values
  // and q = 0.5 that is index 4999, the lower of the two middle ones. v must not be empty.
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::printf("%d draws per case, seed %llu\n\n", n, static_cast<unsigned long long>(seed));

  std::printf("%-24s | min     | max     | mean    | asked mean | each tenth of the range"
              " (least..most share)\n",
              "uniform");
  for (const char* json : {R"({"min": 0, "max": 9})", R"({"min": 50, "max": 250})",
                           R"({"min": 0.5, "max": 2})", R"({"min": 100, "max": 100})"}) {
    const boxsim::DelaySpec spec = Spec(json);
    std::vector<double> v = DrawMany(spec, seed, n);
    double sum = 0;
    std::vector<int> count(10, 0);
    const double range = spec.max_ms - spec.min_ms;
    for (double ms : v) {
      sum += ms;
      // With min 50 and max 250, a draw of 130 gives 80 / 200 * 10, tenth 4. A range of zero would
      // divide by zero, so it goes to tenth 0.
      const int tenth = range > 0 ? static_cast<int>((ms - spec.min_ms) / range * 10) : 0;
      // A draw equal to the maximum computes as 10 and is counted in the last tenth.
      ++count[std::clamp(tenth, 0, 9)];
    }
    // With min equal to max all draws sit in one bucket; dropping the nine empty ones keeps the
    // least share from printing as 0.
    if (range == 0) count.resize(1);
    const auto [least, most] = std::minmax_element(count.begin(), count.end());
    const double k = static_cast<double>(count.size());
    std::printf("%-24s | %7.3f | %7.3f | %7.2f | %10.2f | %.3f..%.3f of 1/%g\n", json,
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                sum / n, (spec.min_ms + spec.max_ms) / 2, *least * k / n, *most * k / n, k);
  }

  std::printf("\n%-45s | median | asked | p16/median | p84/median"
              " | asked e^-s, e^s | capped | asked capped\n",
              "lognormal");
  for (const char* json : {R"({"median": 40, "sigma": 0.6, "max": 2000})",
                           R"({"median": 100, "sigma": 1, "max": 300})",
                           R"({"median": 200, "sigma": 0.25, "max": 600000})"}) {
    const boxsim::DelaySpec spec = Spec(json);
    std::vector<double> v = DrawMany(spec, seed, n);
    const double median = Quantile(v, 0.5);
    // Exact comparison works for a cap of whole milliseconds: 300000 us / 1000 is exactly 300.0.
    const long capped = std::count(v.begin(), v.end(), spec.max_ms);
    // P(median * e^(sigma z) >= max) = 1 - Phi(ln(max / median) / sigma).
    const double asked_capped =
        0.5 * std::erfc(std::log(spec.max_ms / spec.median_ms) / spec.sigma / std::sqrt(2.0));
    // 0.1587 and 0.8413 are the normal distribution's shares below -1 and +1 sigma, so the two
    // ratios should come near e^-s and e^s: 0.549 and 1.822 for sigma 0.6. For median 100, sigma 1
    // and max 300, the asked capped share is about 0.136.
    std::printf("%-45s | %6.2f | %5.0f | %10.3f | %10.3f | %6.3f, %6.3f | %6.4f | %12.4f\n", json,
                median, spec.median_ms, Quantile(v, 0.1587) / median,
                Quantile(v, 0.8413) / median, std::exp(-spec.sigma), std::exp(spec.sigma),
                static_cast<double>(capped) / n, asked_capped);
  }
  return 0;
}
