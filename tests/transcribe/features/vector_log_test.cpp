#include "transcribe/features/vector_log.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quorin::transcribe::features {
namespace {

// Every 997th positive normal float (every exponent, many mantissas each), and +inf: within
// one unit in the last place of the true logarithm (taken in double precision), in every lane
// and in the tail that is not a whole vector.
TEST(VectorLogTest, WithinOneUlpOverThePositiveNormalFloats) {
  std::vector<float> in;
  for (uint32_t bits = 0x00800000u; bits < 0x7f800000u; bits += 997) in.push_back(std::bit_cast<float>(bits));
  in.push_back(std::numeric_limits<float>::infinity());
  in.push_back(1.0f);
  in.push_back(std::numeric_limits<float>::max());
  std::vector<float> out(in.size());
  vector_log(in.data(), out.data(), in.size());

  size_t outside = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const double truth = std::log(static_cast<double>(in[i]));
    const float near = static_cast<float>(std::fabs(truth));
    const double ulp = std::nextafter(near, std::numeric_limits<float>::infinity()) - near;
    if (std::isinf(in[i]) ? !std::isinf(out[i]) : std::fabs(out[i] - truth) > ulp) {
      if (++outside <= 5) ADD_FAILURE() << in[i] << ": " << out[i] << " against " << truth;
    }
  }
  EXPECT_EQ(outside, 0u);
  EXPECT_EQ(out[in.size() - 2], 0.0f);

  // In place, and a length that leaves a partial vector.
  std::vector<float> same(in.begin(), in.begin() + 7);
  vector_log(same.data(), same.data(), same.size());
  EXPECT_EQ(same, std::vector<float>(out.begin(), out.begin() + 7));
}

}  // namespace
}  // namespace quorin::transcribe::features
