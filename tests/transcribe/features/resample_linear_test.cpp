#include "transcribe/features/resample_linear.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quorin::transcribe::features {
namespace {

std::vector<float> ramp(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::sin(0.37f * static_cast<float>(i)) + 0.001f * static_cast<float>(i);
  return out;
}

// Resampling in the buffer itself gives exactly what resampling into a new one gives, down,
// up and across odd ratios, for lengths around a single sample.
TEST(ResampleLinearTest, InPlaceMatchesANewBuffer) {
  struct Case {
    uint32_t from, to;
  };
  const Case rates[] = {{48000, 16000}, {44100, 16000}, {22050, 16000}, {16001, 16000}, {96000, 16000},
                        {8000, 16000},  {11025, 16000}, {16000, 16000}, {0, 16000},     {48000, 0}};
  for (const Case& r : rates) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{441}, size_t{48000 + 7}}) {
      const std::vector<float> input = ramp(n);
      std::vector<float> in_place = input;
      resample_linear_in_place(in_place, r.from, r.to);
      EXPECT_EQ(in_place, resample_linear(input, r.from, r.to)) << r.from << " -> " << r.to << ", " << n;
    }
  }
}

}  // namespace
}  // namespace quorin::transcribe::features
