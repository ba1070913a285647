#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Inputs that every recogniser refuses the same way, before its model runs.
namespace quorin::test {

// A quiet sawtooth: enough signal for the filter bank, no meaning to the synthetic models.
inline std::vector<float> tone(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = 0.1f * static_cast<float>((i % 50) / 25.0 - 1.0);
  return out;
}

struct AudioRefusal {
  std::vector<float> samples;
  uint32_t rate;
  std::string error;
};

inline std::vector<AudioRefusal> audio_refusals() {
  return {
      {{}, 16000, "音频数据为空"},
      {tone(399), 16000, "音频太短，无法提取特征"},
      {tone(1000), 0, "采样率无效: 0"},
      // One sample at 48 kHz resamples to one sample, less than a frame.
      {tone(1), 48000, "音频太短，无法提取特征"},
  };
}

}  // namespace quorin::test
