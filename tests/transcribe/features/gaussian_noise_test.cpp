#include "transcribe/features/gaussian_noise.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quorin::transcribe::features {
namespace {

// Share of a standard normal above x.
double upper_tail(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

// Moments and the histogram of two million deviates, for several seeds and scales: mean 0,
// the configured spread, no skew, normal kurtosis, and every half-sigma band (the tails past
// 3.44 sigma come from their own branch) holding its normal share.
TEST(GaussianNoiseTest, DeviatesFollowTheNormalDistribution) {
  constexpr size_t kCount = 2'000'000;
  struct Case {
    uint64_t seed;
    float scale;
  };
  for (const Case& c : {Case{1, 1.0f}, Case{0xdeadbeef, 1.0f}, Case{42, 0.25f}, Case{7, 3.0f}}) {
    GaussianNoise noise(c.seed);
    std::vector<float> values(kCount, 0.0f);
    noise.add_scaled(values, c.scale);

    double sum = 0.0;
    for (float v : values) sum += v;
    const double mean = sum / kCount;
    double m2 = 0.0, m3 = 0.0, m4 = 0.0;
    std::vector<size_t> above(9, 0);  // |x| / scale beyond 0.5, 1.0, ... 4.5
    for (float v : values) {
      const double d = v - mean;
      m2 += d * d;
      m3 += d * d * d;
      m4 += d * d * d * d;
      const double z = std::fabs(v / c.scale);
      for (size_t b = 0; b < above.size(); ++b)
        if (z > 0.5 * static_cast<double>(b + 1)) ++above[b];
    }
    m2 /= kCount;
    m3 /= kCount;
    m4 /= kCount;
    const double sd = std::sqrt(m2);
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", scale " << c.scale);
    // Five standard errors of each estimate.
    EXPECT_NEAR(mean / c.scale, 0.0, 5.0 / std::sqrt(kCount));
    EXPECT_NEAR(sd / c.scale, 1.0, 5.0 * std::sqrt(0.5 / kCount));
    EXPECT_NEAR(m3 / (m2 * sd), 0.0, 5.0 * std::sqrt(6.0 / kCount));
    EXPECT_NEAR(m4 / (m2 * m2), 3.0, 5.0 * std::sqrt(24.0 / kCount));
    for (size_t b = 0; b < above.size(); ++b) {
      const double expected = 2.0 * upper_tail(0.5 * static_cast<double>(b + 1));
      const double observed = static_cast<double>(above[b]) / kCount;
      EXPECT_NEAR(observed, expected, 5.0 * std::sqrt(expected / kCount) + 1e-6) << "beyond " << 0.5 * (b + 1);
    }
  }
}

// Positive and negative deviates are equally likely in every part of the range, tails included.
TEST(GaussianNoiseTest, BothSidesAreAlike) {
  constexpr size_t kCount = 2'000'000;
  GaussianNoise noise(99);
  struct Band {
    double low, high;
    size_t positive = 0, negative = 0;
  };
  std::vector<Band> bands = {{0.0, 0.5}, {0.5, 1.5}, {1.5, 3.0}, {3.0, 3.44}, {3.44, 1e9}};
  for (size_t i = 0; i < kCount; ++i) {
    const float v = noise.next();
    for (Band& b : bands) {
      if (std::fabs(v) >= b.low && std::fabs(v) < b.high) ++(v < 0 ? b.negative : b.positive);
    }
  }
  for (const Band& b : bands) {
    const double n = static_cast<double>(b.positive + b.negative);
    ASSERT_GT(n, 100.0) << b.low;
    EXPECT_NEAR(static_cast<double>(b.positive) / n, 0.5, 5.0 * 0.5 / std::sqrt(n)) << b.low;
  }
}

TEST(GaussianNoiseTest, TheSameSeedRepeatsAndOtherSeedsDiffer) {
  auto draw = [](GaussianNoise& noise) {
    std::vector<float> v(1000);
    for (float& x : v) x = noise.next();
    return v;
  };
  GaussianNoise a(5), b(5), c(6);
  const auto first = draw(a);
  EXPECT_EQ(first, draw(b));
  EXPECT_NE(first, draw(c));
  EXPECT_NE(first, draw(a));
  a.reseed(5);
  EXPECT_EQ(first, draw(a));
}

}  // namespace
}  // namespace quorin::transcribe::features
