#include "transcribe/features/gaussian_noise.h"

#include <cmath>

namespace quorin::transcribe::features {
namespace {

// The right edge of the lowest layer and the area every layer has (Marsaglia and Tsang's
// constants for 128 layers under exp(-x^2 / 2)).
constexpr double kTailStart = 3.442619855899;
constexpr double kLayerArea = 9.91256303526217e-3;
constexpr double kValueRange = 2147483648.0;  // 2^31: the deviate's signed 32 bits

double density(double x) { return std::exp(-0.5 * x * x); }

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Layer 0 is the base strip: the rectangle under the tail's start plus the tail beyond it,
// drawn as one rectangle of the same area and width kLayerArea / density(kTailStart). Layers
// 1..127 are rectangles whose right edges x_i grow with i up to x_127 = kTailStart; each
// takes the band of heights between density(x_i) and density(x_{i-1}), with x_0 = 0.
const GaussianNoise::Tables GaussianNoise::kTables = [] {
  Tables t{};
  double edge = kTailStart;
  const double base_width = kLayerArea / density(kTailStart);
  t.k[0] = static_cast<uint32_t>(kTailStart / base_width * kValueRange);
  t.k[1] = 0;
  t.w[0] = static_cast<float>(base_width / kValueRange);
  t.w[127] = static_cast<float>(kTailStart / kValueRange);
  t.f[0] = 1.0f;
  t.f[127] = static_cast<float>(density(kTailStart));
  for (int i = 126; i >= 1; --i) {
    const double next = std::sqrt(-2.0 * std::log(kLayerArea / edge + density(edge)));
    t.k[i + 1] = static_cast<uint32_t>(next / edge * kValueRange);
    edge = next;
    t.f[i] = static_cast<float>(density(edge));
    t.w[i] = static_cast<float>(edge / kValueRange);
  }
  return t;
}();

void GaussianNoise::reseed(uint64_t seed) {
  uint64_t state = seed;
  for (uint64_t& word : s_) word = splitmix64(state);
}

float GaussianNoise::slow_path(unsigned layer, int32_t value) {
  for (;;) {
    const double x = static_cast<double>(value) * static_cast<double>(kTables.w[layer]);
    if (layer == 0) {
      // Beyond the tail's start: Marsaglia's exponential rejection.
      double tail = 0.0;
      double y = 0.0;
      do {
        tail = -std::log(uniform()) / kTailStart;
        y = -std::log(uniform());
      } while (y + y < tail * tail);
      return static_cast<float>(value > 0 ? kTailStart + tail : -(kTailStart + tail));
    }
    // In the wedge between the rectangle and the curve: accept under the density.
    const double height = kTables.f[layer] + uniform() * (kTables.f[layer - 1] - kTables.f[layer]);
    if (height < density(x)) return static_cast<float>(x);

    const uint64_t bits = next_bits();
    layer = layer_of(bits);
    value = value_of(bits);
    if (inside(layer, value)) return static_cast<float>(value) * kTables.w[layer];
  }
}

}  // namespace quorin::transcribe::features
