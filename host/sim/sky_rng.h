// sky_rng.h - the synthetic sky's own random numbers: one independent,
// reproducible stream per (seed, purpose, number), the same on every host
// (no std:: distributions).
#pragma once

#include <cmath>
#include <cstdint>

#include "sky_internal.h"

namespace sky {
namespace internal {

// --- Random numbers: splitmix64 to seed, xoshiro256** to draw ---------------

inline uint64_t SplitMix(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class Rng {
 public:
  // One independent stream per (seed, purpose, number).
  Rng(uint64_t seed, uint64_t purpose, uint64_t number) {
    uint64_t sm = seed;
    uint64_t mix = SplitMix(&sm) ^ (purpose * 0xD1B54A32D192ED03ull) ^ (number * 0xABC98388FB8FAC03ull);
    for (uint64_t &w : s_) w = SplitMix(&mix);
  }
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Standard normal, Box-Muller; both values of a pair are used.
  double Normal() {
    if (haveSpare_) {
      haveSpare_ = false;
      return spare_;
    }
    double u1 = 1.0 - Uniform();  // (0, 1]: the logarithm stays finite
    double u2 = Uniform();
    double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * kPi * u2);
    haveSpare_ = true;
    return r * std::cos(2.0 * kPi * u2);
  }
  // Poisson counts of mean lambda: exact (Knuth's product of uniforms) for
  // small means, where the distribution is skewed; the normal approximation
  // with a continuity correction above, where its skew (1/sqrt(lambda)) is
  // small against the read noise that follows.
  double Poisson(double lambda) {
    if (!(lambda > 0)) return 0;
    if (lambda < 30.0) {
      const double limit = std::exp(-lambda);
      double prod = Uniform();
      int k = 0;
      while (prod > limit) {
        k++;
        prod *= Uniform();
      }
      return k;
    }
    double v = std::floor(lambda + std::sqrt(lambda) * Normal() + 0.5);
    return v < 0 ? 0 : v;
  }
  int Below(int n) { return static_cast<int>((Next() >> 33) % static_cast<uint64_t>(n)); }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
  double spare_ = 0;
  bool haveSpare_ = false;
};

// What a stream is drawn for.
enum : uint64_t { kStreamField = 1, kStreamHot = 2, kStreamNoise = 3, kStreamLive = 4 };

}  // namespace internal
}  // namespace sky
