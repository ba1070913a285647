/*
 * Pins down the filter-bank extractor: frame geometry and mel filters for given rates, the log
 * energies of known signals, and the effect of dither. Most tests build an extractor through make,
 * whose default has no dither, so results repeat exactly and can be compared cell by cell. Dither
 * draws on a generator seeded per thread, so a seed and the extraction it should govern belong on
 * the same thread. The last test hands a signal to a Python script through files and compares the
 * two results.
 */
#include "transcribe/features/fbank_extractor.h"

#include <cmath>
#include <fstream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_fixtures.h"
#include "support/test_env.h"

namespace quorin::transcribe::features {
namespace {

// Meant for parameters that create accepts, because a failed expectation does not stop the
// function before the result is moved out. Tests of refused parameters call create directly.
FbankExtractor make(float rate = 16000.0f, size_t n_mels = 80, float dither = 0.0f) {
  auto fb = FbankExtractor::create(rate, n_mels, dither);
  EXPECT_TRUE(fb) << fb.error();
  return std::move(*fb);
}

// A speech-like test signal: a few harmonics over a noise floor, fixed seed.
std::vector<float> test_signal(size_t n, uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    out[i] = 0.3f * std::sin(6.2831853f * 220.0f * t) + 0.1f * std::sin(6.2831853f * 1330.0f * t) +
             0.05f * std::sin(6.2831853f * 4100.0f * t) + noise(gen);
  }
  return out;
}

TEST(FbankExtractorTest, GeometryAtCommonRates) {
  struct Case {
    float rate;
    size_t frame_len, frame_shift, fft_size;
  };
  // A frame is 25 ms and its shift 10 ms, cut to whole samples, and the FFT size is the next power
  // of two: 400 becomes 512. At 100 Hz, 2.5 samples become 2 and the shift is a single sample.
  for (const Case& c : {Case{16000, 400, 160, 512}, Case{8000, 200, 80, 256}, Case{100, 2, 1, 2}}) {
    const auto fb = make(c.rate);
    EXPECT_EQ(fb.frame_len(), c.frame_len) << c.rate;
    EXPECT_EQ(fb.frame_shift(), c.frame_shift) << c.rate;
    EXPECT_EQ(fb.fft_size(), c.fft_size) << c.rate;
  }
  const auto fb = make();
  // These are the ends of a Hamming window, 0.54 - 0.46 = 0.08. Finding the same value at index
  // 399 shows that the window is symmetric over the frame.
  EXPECT_NEAR(fb.window()[0], 0.08f, 1e-6f);
  EXPECT_NEAR(fb.window()[399], 0.08f, 1e-6f);
  EXPECT_EQ(fb.mel_banks().size(), 80u);
}

TEST(FbankExtractorTest, RefusesRatesWithoutAFrameShiftAndNonFiniteDither) {
  // At 99 Hz, 10 ms is 0.99 of a sample, which truncates to a shift of zero; 100 Hz is the lowest
  // whole rate that works.
  for (float rate : {99.0f, 0.0f, -16000.0f}) {
    auto fb = FbankExtractor::create(rate, 80, 0.0f);
    ASSERT_FALSE(fb) << rate;
    EXPECT_TRUE(fb.error().starts_with("采样率过低")) << fb.error();
  }
  EXPECT_FALSE(FbankExtractor::create(16000.0f, 80, INFINITY));
  EXPECT_FALSE(FbankExtractor::create(16000.0f, 80, NAN));
}

TEST(FbankExtractorTest, MelFiltersCoverTheExpectedBins) {
  const auto fb = make();
  struct Case {
    size_t filter, first, last;
  };
  // Bins are 16000 / 512 = 31.25 Hz wide, so the narrow low filters hold one or two bins and the
  // high ones many. Bin 0 lies outside the first filter.
  for (const Case& c : {Case{0, 1, 2}, Case{1, 2, 2}, Case{2, 3, 3}, Case{40, 57, 61}, Case{79, 240, 255}}) {
    const MelBank& bank = fb.mel_banks()[c.filter];
    EXPECT_EQ(bank.start_bin, c.first) << c.filter;
    // Weights are stored for consecutive bins from start_bin: filter 40 starts at 57 and holds
    // five, so it ends at 61.
    EXPECT_EQ(bank.start_bin + bank.weights.size() - 1, c.last) << c.filter;
    for (float w : bank.weights) EXPECT_GT(w, 0.0f) << c.filter;
  }
  // Bin 256, at half the sample rate, is not used by any filter.
  for (const auto& bank : fb.mel_banks()) EXPECT_LE(bank.start_bin + bank.weights.size(), 256u);
}

TEST(FbankExtractorTest, FrameCountAndTooShortBuffers) {
  const auto fb = make();
  struct Case {
    size_t samples;
    size_t frames;  // 0: too short
  };
  // The count is 1 + (n - 400) / 160 in whole numbers, and a partial last frame is dropped: 559
  // samples still give one frame, 560 give two, and 16000 give 1 + 97 = 98.
  for (const Case& c : {Case{0, 0}, Case{399, 0}, Case{400, 1}, Case{559, 1}, Case{560, 2}, Case{16000, 98}}) {
    const std::vector<float> samples = test_signal(c.samples);
    auto features = fb.extract(samples);
    if (c.frames == 0) {
      ASSERT_FALSE(features) << c.samples;
      EXPECT_EQ(features.error(), "音频太短，无法提取特征");
    } else {
      ASSERT_TRUE(features) << c.samples;
      EXPECT_EQ(features->rows, c.frames) << c.samples;
      EXPECT_EQ(features->cols, 80u);
      EXPECT_EQ(features->data.size(), c.frames * 80);
    }
  }
}

TEST(FbankExtractorTest, SilenceTakesTheEnergyFloorEverywhere) {
  const auto fb = make();
  auto features = fb.extract(std::vector<float>(1600, 0.0f));
  ASSERT_TRUE(features);
  // The natural logarithm of 1e-10, the smallest energy the extractor lets through.
  for (float v : features->data) EXPECT_NEAR(v, -23.02585f, 1e-5f);
}

TEST(FbankExtractorTest, DitherMakesRunsDifferOnlyWhenEnabled) {
  const std::vector<float> samples = test_signal(4000);
  const auto plain = make(16000, 80, 0.0f);
  EXPECT_EQ(plain.extract(samples)->data, plain.extract(samples)->data);

  const auto dithered = make(16000, 80, 1.0f);
  const auto a = dithered.extract(samples)->data;
  // The generator moves on between the two calls, so the same input gets different noise.
  const auto b = dithered.extract(samples)->data;
  EXPECT_NE(a, b);
  EXPECT_NE(a, plain.extract(samples)->data);

  FbankExtractor::seed_dither_for_thread(42);
  const auto c = dithered.extract(samples)->data;
  // Seeding again restarts the noise sequence, which makes a dithered run repeatable.
  FbankExtractor::seed_dither_for_thread(42);
  EXPECT_EQ(dithered.extract(samples)->data, c);
}

TEST(FbankExtractorTest, DitherLiftsSilenceOffTheFloor) {
  const auto fb = make(16000, 80, 1.0f);
  auto features = fb.extract(std::vector<float>(1600, 0.0f));
  ASSERT_TRUE(features);
  for (float v : features->data) EXPECT_GT(v, -23.0f);
}

TEST(FbankExtractorTest, TheInputIsNotModified) {
  const auto fb = make(16000, 80, 1.0f);
  // Dither is on here, so noise added to the caller's buffer would show up in the comparison.
  const std::vector<float> samples = test_signal(1000);
  std::vector<float> copy = samples;
  ASSERT_TRUE(fb.extract(copy));
  EXPECT_EQ(copy, samples);
}

// Pre-emphasis runs over the whole signal and keeps the first sample: an impulse at sample 0
// keeps its full energy, as the same impulse at the start of a later frame does (a per-frame
// Kaldi pre-emphasis would leave 3% of it).
TEST(FbankExtractorTest, FirstSampleSkipsPreEmphasis) {
  const auto fb = make();
  std::vector<float> impulse(400, 0.0f);
  impulse[0] = 0.5f;
  std::vector<float> shifted(400 + 160, 0.0f);
  // Sample 160 is the first sample of the second frame, which is why row 0 of one result is
  // compared with row 1 of the other.
  shifted[160] = 0.5f;
  auto a = fb.extract(impulse);
  auto b = fb.extract(shifted);
  ASSERT_TRUE(a && b);
  // The means removed differ slightly (over 400 and over 560 samples), hence the tolerance.
  for (size_t m = 40; m < 80; ++m) EXPECT_NEAR(a->at(0, m), b->at(1, m), 0.05f) << m;
}

// The same features as an independent double-precision numpy implementation of the recipe,
// on every cell above Kaldi's own floor (log of the float epsilon).
TEST(FbankExtractorTest, MatchesTheNumpyReference) {
  test::TempHome home;
  const auto fb = make();
  const std::vector<float> samples = test_signal(16000 * 3 + 123, 11);
  const auto in = home.home() / "signal.f32";
  const auto out = home.home() / "reference.f32";
  {
    // The enclosing block closes the stream, so the samples are flushed to disk before the script
    // reads them.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  ASSERT_EQ(test::run_program({test::python_executable(), (test::fixture_scripts_dir() / "fbank_reference.py").string(),
                               in.string(), out.string()}),
            0);
  // Opening at the end lets tellg give the size in bytes; the seek back to 0 must come before the
  // read.
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<size_t>(f.tellg());
  std::vector<float> reference(bytes / 4);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(reference.data()), static_cast<std::streamsize>(bytes));

  auto features = fb.extract(samples);
  ASSERT_TRUE(features);
  ASSERT_EQ(reference.size(), features->data.size());
  const float kaldi_floor = std::log(1.1920929e-07f);
  size_t compared = 0;
  float worst = 0.0f;
  for (size_t i = 0; i < reference.size(); ++i) {
    if (reference[i] <= kaldi_floor) continue;
    ++compared;
    worst = std::max(worst, std::fabs(reference[i] - features->data[i]));
  }
  // Guards against a pass in which nearly every cell was skipped. The signal gives 299 frames of
  // 80, or 23920 cells, and more than 21528 must be compared.
  EXPECT_GT(compared, reference.size() * 9 / 10);
  EXPECT_LT(worst, 1e-3f);
}

}  // namespace
}  // namespace quorin::transcribe::features
