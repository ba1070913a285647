#pragma once

#include <cstdint>
#include <span>

namespace quorin::transcribe::features {

// Standard normal deviates for the filter bank's dither: a xoshiro256+ generator feeding a
// 128-layer ziggurat. The layer index and the deviate come from separate bits of one 64-bit
// draw; about 99% of the draws finish with one multiplication and one comparison.
class GaussianNoise {
 public:
  explicit GaussianNoise(uint64_t seed) { reseed(seed); }

  // Restarts the sequence: the same seed gives the same deviates.
  void reseed(uint64_t seed);

  // One deviate of mean 0 and variance 1.
  float next() {
    const uint64_t bits = next_bits();
    const unsigned layer = layer_of(bits);
    const int32_t value = value_of(bits);
    if (inside(layer, value)) return static_cast<float>(value) * kTables.w[layer];
    return slow_path(layer, value);
  }

  // Adds `scale` times a fresh deviate to every value.
  void add_scaled(std::span<float> values, float scale) {
    for (float& v : values) v += next() * scale;
  }

 private:
  struct Tables {
    uint32_t k[128];  // |value| below k[i] lies wholly inside layer i
    float w[128];     // value * w[i] is the deviate's x
    float f[128];     // the density exp(-x^2 / 2) at each layer's edge
  };
  static const Tables kTables;

  static unsigned layer_of(uint64_t bits) { return static_cast<unsigned>(bits & 127u); }
  static int32_t value_of(uint64_t bits) { return static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)); }
  // True when the point lies wholly inside its layer's rectangle, under the curve.
  static bool inside(unsigned layer, int32_t value) {
    const auto magnitude = static_cast<uint32_t>(value < 0 ? -static_cast<int64_t>(value) : value);
    return magnitude < kTables.k[layer];
  }

  uint64_t next_bits() {
    const uint64_t result = s_[0] + s_[3];
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = (s_[3] << 45) | (s_[3] >> 19);
    return result;
  }
  // A uniform double in (0, 1).
  double uniform() { return (static_cast<double>(next_bits() >> 11) + 0.5) * 0x1.0p-53; }
  float slow_path(unsigned layer, int32_t value);

  uint64_t s_[4] = {};
};

}  // namespace quorin::transcribe::features
