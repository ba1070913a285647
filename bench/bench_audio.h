#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace quorin::bench {

// A voiced, amplitude-modulated tone with noise: stands in for speech at `rate` Hz.
inline std::vector<float> speech_like(size_t n, float rate = 16000.0f) {
  std::mt19937 gen(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / rate;
    out[i] = 0.2f * std::sin(6.2831853f * 180.0f * t) * (0.6f + 0.4f * std::sin(6.2831853f * 3.0f * t)) + noise(gen);
  }
  return out;
}

}  // namespace quorin::bench
