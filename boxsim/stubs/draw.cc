/*
 * Parses the stubs' delay and chance settings and turns uniform draws into waiting times. The
 * parsers refuse bad values with an error naming the place, and Delay relies on their checks,
 * testing no range itself. Draw keeps no state: the same seed, call and index give the same number
 * in whatever order they are asked for. Only RandomSeed takes something from outside its
 * arguments.
 */
#include "boxsim/stubs/draw.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "absl/strings/str_cat.h"
#include "boxsim/base/json_fields.h"

namespace boxsim {

using json::Bad;
using json::Value;

namespace {

// Each step can be undone (odd multipliers, xor with a right shift), so two different inputs never
// give the same output.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A number of milliseconds from 0 to kMaxDelayMs at `key` of `v`.
absl::StatusOr<double> Millis(const Value& v, const char* key, const std::string& where) {
  auto it = v.FindMember(key);
  const std::string at = absl::StrCat(where, ".", key);
  if (it == v.MemberEnd()) return Bad(at, "is missing");
  if (!it->value.IsNumber() || it->value.GetDouble() < 0 ||
      it->value.GetDouble() > static_cast<double>(kMaxDelayMs)) {
    return Bad(at, absl::StrCat("must be a number of milliseconds from 0 to ", kMaxDelayMs));
  }
  return it->value.GetDouble();
}

}  // namespace

double Draw(uint64_t seed, uint64_t call, uint64_t index) {
  // Mixing between the xors keeps the arguments' places apart: with a plain xor, call 1 index 2
  // and call 2 index 1 would draw alike.
  uint64_t x = Mix(Mix(Mix(seed) ^ call) ^ index);
  // The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and never 1.
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

uint64_t RandomSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32 | rd()) & ((1ULL << 53) - 1);
}

std::chrono::microseconds DelaySpec::Delay(double u, double v) const {
  // In microseconds throughout, so that bounds with a fraction of a
  // millisecond are kept as written.
  const double max_us = std::round(max_ms * 1000);
  double us = 0;
  switch (kind) {
    case Kind::kFixed:
      return std::chrono::milliseconds(fixed_ms);
    case Kind::kUniform: {
      const double min_us = std::round(min_ms * 1000);
      // The + 1 makes max reachable: for 0.5 to 2 ms, u = 0.5 gives 500 + floor(0.5 * 1501) =
      // 1250. Equal bounds give min.
      us = min_us + std::floor(u * (max_us - min_us + 1));
      break;
    }
    case Kind::kLognormal: {
      // Box-Muller: a standard normal from two uniform draws.
      const double z = std::sqrt(-2.0 * std::log(1.0 - u)) * std::cos(2.0 * M_PI * v);
      us = std::round(median_ms * 1000 * std::exp(sigma * z));
      break;
    }
  }
  // The cap must come before the cast: with a large sigma the exponential can exceed int64_t, and
  // converting that is undefined.
  return std::chrono::microseconds(static_cast<int64_t>(std::min(us, max_us)));
}


absl::StatusOr<DelaySpec> ParseDelay(const Value& v, const std::string& where) {
  DelaySpec d;
  if (v.IsNumber()) {
    // 200.5 is refused, though the object forms take fractions.
    if (!v.IsInt64() || v.GetInt64() < 0 || v.GetInt64() > kMaxDelayMs) {
      return Bad(where, absl::StrCat("must be a whole number of milliseconds from 0 to ",
                                     kMaxDelayMs, ", or {\"min\": A, \"max\": B}, or "
                                     "{\"median\": M, \"sigma\": S, \"max\": B}"));
    }
    d.fixed_ms = v.GetInt64();
    return d;
  }
  if (!v.IsObject()) {
    return Bad(where, absl::StrCat("must be a number or an object, not ", json::TypeName(v)));
  }
  // Either key chooses the lognormal form, so a lone "median" is told that "sigma" is missing, not
  // that "min" is.
  const bool lognormal = v.HasMember("median") || v.HasMember("sigma");
  if (absl::Status s = json::OnlyKeys(v, where, lognormal ? std::vector<absl::string_view>{
                                                                "median", "sigma", "max"}
                                                          : std::vector<absl::string_view>{
                                                                "min", "max"});
      !s.ok()) {
    return s;
  }
  absl::StatusOr<double> max = Millis(v, "max", where);
  if (!max.ok()) return max.status();
  d.max_ms = *max;
  if (!lognormal) {
    absl::StatusOr<double> min = Millis(v, "min", where);
    if (!min.ok()) return min.status();
    if (*min > *max) return Bad(where + ".min", absl::StrCat(*min, " is more than max ", *max));
    d.kind = DelaySpec::Kind::kUniform;
    d.min_ms = *min;
    return d;
  }
  absl::StatusOr<double> median = Millis(v, "median", where);
  if (!median.ok()) return median.status();
  if (*median <= 0) return Bad(where + ".median", "must be more than 0");
  if (*median > *max) {
    return Bad(where + ".median", absl::StrCat(*median, " is more than max ", *max));
  }
  auto sigma = v.FindMember("sigma");
  if (sigma == v.MemberEnd()) return Bad(where + ".sigma", "is missing");
  if (!sigma->value.IsNumber() || sigma->value.GetDouble() <= 0 ||
      sigma->value.GetDouble() > 10) {
    return Bad(where + ".sigma", "must be a number more than 0 and at most 10");
  }
  d.kind = DelaySpec::Kind::kLognormal;
  d.median_ms = *median;
  d.sigma = sigma->value.GetDouble();
  return d;
}

absl::StatusOr<double> ParseChance(const Value& v, const std::string& where) {
  // Written as negations so that a NaN, which fails every comparison, is refused too.
  if (!v.IsNumber() || !(v.GetDouble() > 0) || !(v.GetDouble() < 1)) {
    return Bad(where, "must be a number more than 0 and less than 1");
  }
  return v.GetDouble();
}

}  // namespace boxsim
