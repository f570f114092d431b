// What a box draws by chance, and the stubs' keys that ask for it:
//
//   "chance": 0.3                              applies to 3 calls in 10
//   "delayMs": 200                             waits 200 ms (no draw)
//   "delayMs": {"min": 50, "max": 250}         uniform in [50, 250] ms
//   "delayMs": {"median": 80, "sigma": 0.5, "max": 2000}
//                                              lognormal, capped at max
//
// A drawn delay is a whole number of microseconds, so that bounds with a
// fraction of a millisecond ({"min": 0.5, "max": 2}) hold as written.
//
// Every draw is a function of the box's seed, the number of the call in
// the box and the draw's index within the call (Draw), so that the same
// calls in the same order against the same stubs and seed draw the same
// values, however far apart in time they come.

#ifndef ZOZURID_BOXSIM_STUBS_DRAW_H_
#define ZOZURID_BOXSIM_STUBS_DRAW_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "rapidjson/document.h"

namespace boxsim {

// How long a stub waits before its answer: a fixed time, or one drawn.
struct DelaySpec {
  enum class Kind { kFixed, kUniform, kLognormal };
  Kind kind = Kind::kFixed;
  int64_t fixed_ms = 0;  // kFixed
  double min_ms = 0;     // kUniform
  double median_ms = 0;  // kLognormal
  double sigma = 0;      // kLognormal: the spread of the logarithm
  double max_ms = 0;     // kUniform, kLognormal: the upper bound

  bool drawn() const { return kind != Kind::kFixed; }
  // The delay for draws `u` and `v`, uniform in [0, 1) (only kLognormal
  // uses `v`): kUniform each microsecond from min to max equally likely,
  // both ends included; kLognormal rounded to the microsecond.
  std::chrono::microseconds Delay(double u, double v) const;
};


// The largest delay a stub may ask for, in milliseconds.
inline constexpr int64_t kMaxDelayMs = 600000;

// "delayMs" `v`, named `where` in errors (INVALID_ARGUMENT):
//   stubs[0].delayMs.min: 300 is more than max 200
absl::StatusOr<DelaySpec> ParseDelay(const rapidjson::Value& v, const std::string& where);

// "chance" `v`: a number strictly between 0 and 1.
absl::StatusOr<double> ParseChance(const rapidjson::Value& v, const std::string& where);

// A number uniform in [0, 1) that depends on `seed`, `call` and `index`
// alone (a counter-based generator: SplitMix64's finaliser over the three).
double Draw(uint64_t seed, uint64_t call, uint64_t index);

// The largest seed, so that JSON numbers carry every seed exactly (2^53 - 1).
inline constexpr uint64_t kMaxSeed = (uint64_t{1} << 53) - 1;

// A seed for a box that was given none, from the system's entropy.
uint64_t RandomSeed();

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_DRAW_H_
