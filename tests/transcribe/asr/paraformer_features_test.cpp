#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/model_fixtures.h"
#include "transcribe/asr/paraformer_engine.h"

namespace quorin::transcribe::asr {
namespace {

// A speech-like signal at `rate`: two partials under a slow envelope over noise from a fixed
// integer generator, so the samples are the same on every run.
std::vector<float> voiced(size_t n, float rate) {
  std::vector<float> out(n);
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    const float t = static_cast<float>(i) / rate;
    out[i] = (0.25f * std::sin(6.2831853f * 190.0f * t) + 0.08f * std::sin(6.2831853f * 2750.0f * t)) *
                 (0.6f + 0.4f * std::sin(6.2831853f * 2.5f * t)) +
             0.02f * noise;
  }
  return out;
}

// FNV-1a over the bit patterns of the values: any change of any value changes it.
uint64_t checksum(const std::vector<float>& values) {
  uint64_t h = 1469598103934665603ull;
  for (float v : values) {
    auto bits = std::bit_cast<uint32_t>(v);
    for (int b = 0; b < 4; ++b) {
      h ^= bits & 0xffu;
      h *= 1099511628211ull;
      bits >>= 8;
    }
  }
  return h;
}

features::FeatureProcessor fixture_processor() {
  auto p = features::FeatureProcessor::create(test::model_fixture_dir(test::kZhModelId) / "am.mvn", 7, 6);
  EXPECT_TRUE(p) << p.error();
  return std::move(*p);
}

// Without dither the model's input is a pure function of the samples: these checksums hold
// every value of the matrix to the bit, so that any change of the arithmetic shows here. They
// were taken when the frame transform moved to FFTW and the logarithm to the vector one, with
// the filter bank within 1e-3 of the numpy reference (FbankExtractorTest.MatchesTheNumpyReference)
// and the resampled rates on the same exact interpolation positions as before.
TEST(ParaformerFeaturesTest, UnditheredFeaturesKeepTheirExactValues) {
  const auto fbank = features::FbankExtractor::create(16000.0f, 80, 0.0f);
  ASSERT_TRUE(fbank) << fbank.error();
  const features::FeatureProcessor processor = fixture_processor();
  struct Case {
    size_t samples;
    uint32_t rate;
    size_t rows;
    uint64_t sum;
  };
  const Case cases[] = {
      {16000 * 2 + 77, 16000, 33, 0x51a473509f7fa269},
      {48000 * 2 + 5, 48000, 33, 0x4657956fe3c96e97},
      {44100 * 2, 44100, 33, 0xe33867f574aae0e7},
      {8000 * 2 + 3, 8000, 33, 0xfdeac7ce095e1a8a},
      {560, 16000, 1, 0xf04e2ee50a4dd8f3},
  };
  for (const Case& c : cases) {
    auto features = paraformer_features(*fbank, processor, voiced(c.samples, static_cast<float>(c.rate)), c.rate);
    ASSERT_TRUE(features) << c.rate << ": " << features.error();
    EXPECT_EQ(features->cols, 560u);
    EXPECT_EQ(features->rows, c.rows) << c.rate;
    EXPECT_EQ(checksum(features->data), c.sum) << c.rate << fmt::format(": 0x{:016x}", checksum(features->data));
  }
}

// The filter bank on its own, as the voice-activity detector takes it.
TEST(ParaformerFeaturesTest, UnditheredFilterBankKeepsItsExactValues) {
  struct Case {
    float rate;
    size_t samples;
    size_t rows;
    uint64_t sum;
  };
  const Case cases[] = {{16000.0f, 16000 + 333, 100, 0x9ad44b2de2d8abb0}, {8000.0f, 8000 + 99, 99, 0x20c849add069e8c0}};
  for (const Case& c : cases) {
    const auto fbank = features::FbankExtractor::create(c.rate, 80, 0.0f);
    ASSERT_TRUE(fbank) << fbank.error();
    auto features = fbank->extract(voiced(c.samples, c.rate));
    ASSERT_TRUE(features) << features.error();
    EXPECT_EQ(features->rows, c.rows) << c.rate;
    EXPECT_EQ(checksum(features->data), c.sum) << c.rate << fmt::format(": 0x{:016x}", checksum(features->data));
  }
}

}  // namespace
}  // namespace quorin::transcribe::asr
