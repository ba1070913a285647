/*
 * Tests the step after the filter bank: neighbouring frames are stacked into wider rows, then
 * shifted and scaled with statistics read from am.mvn text. Most processors are built with
 * from_text on small generated texts, while create is used for the file errors and the model
 * fixtures. The combined extract_stacked is held to exact equality with extract followed by
 * process. It works in the caller's buffer, so tests that need the signal again pass a copy.
 */
#include "transcribe/features/feature_processor.h"

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/features/fbank_extractor.h"

namespace quorin::transcribe::features {
namespace {

std::string bracket(const std::vector<float>& values) { return fmt::format("[ {} ]", fmt::join(values, " ")); }

// The first bracketed list is the shift and the second the scale. The sizes after the tags stay at
// 2 whatever the lists hold, and the reader takes its widths from the lists themselves.
std::string mvn(const std::vector<float>& shift, const std::vector<float>& scale) {
  return "<Nnet>\n<AddShift> 2 2\n<LearnRateCoef> 0 " + bracket(shift) + "\n<Rescale> 2 2\n<LearnRateCoef> 0 " +
         bracket(scale) + "\n</Nnet>\n";
}

// Input row r holds r in every column, so a stacked slot shows which row it came from.
FeatureMatrix numbered_rows(size_t rows, size_t cols) {
  FeatureMatrix m(rows, cols);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) m.at(r, c) = static_cast<float>(r);
  return m;
}

// Turns each stacked row back into the input row numbers it was made from. Slot q begins at column
// q * d, and its other columns must agree with the first, so a slot mixed from two frames fails
// here.
std::vector<std::vector<int>> slot_sources(const FeatureMatrix& m, size_t d, size_t lfr_m) {
  std::vector<std::vector<int>> out;
  for (size_t h = 0; h < m.rows; ++h) {
    std::vector<int> row;
    for (size_t q = 0; q < lfr_m; ++q) {
      const float v = m.at(h, q * d);
      for (size_t c = 1; c < d; ++c) EXPECT_EQ(m.at(h, q * d + c), v);
      row.push_back(static_cast<int>(v));
    }
    out.push_back(row);
  }
  return out;
}

// A shift of 0 and a scale of 1 leave the stacked values as they are, which lets tests read the
// stacking directly. The width should be the stacked one, columns times lfr_m.
FeatureProcessor identity_processor(size_t width, size_t lfr_m, size_t lfr_n) {
  auto p =
      FeatureProcessor::from_text(mvn(std::vector<float>(width, 0.0f), std::vector<float>(width, 1.0f)), lfr_m, lfr_n);
  EXPECT_TRUE(p) << p.error();
  return std::move(*p);
}

TEST(FeatureProcessorTest, StacksFramesWithEdgeRepetition) {
  using Rows = std::vector<std::vector<int>>;
  struct Case {
    size_t t, lfr_m, lfr_n;
    Rows expected;
  };
  // Row h starts at frame h * lfr_n - (lfr_m - 1) / 2, and positions outside the input repeat the
  // nearest edge frame. The row count is T / lfr_n rounded up. With T = 13, 7 and 6, three rows
  // start at -3, 3 and 9, and the last repeats frame 12 in place of 13, 14 and 15.
  const Case cases[] = {
      {12, 7, 6, Rows{{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}}},
      {13, 7, 6, Rows{{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}, {9, 10, 11, 12, 12, 12, 12}}},
      {1, 7, 6, Rows{{0, 0, 0, 0, 0, 0, 0}}},
      {3, 5, 1, Rows{{0, 0, 0, 1, 2}, {0, 0, 1, 2, 2}, {0, 1, 2, 2, 2}}},
      {0, 7, 6, Rows{}},
  };
  for (const Case& c : cases) {
    const size_t d = 3;
    const auto p = identity_processor(d * c.lfr_m, c.lfr_m, c.lfr_n);
    const FeatureMatrix out = p.process(numbered_rows(c.t, d));
    EXPECT_EQ(out.cols, d * c.lfr_m);
    EXPECT_EQ(slot_sources(out, d, c.lfr_m), c.expected) << "T=" << c.t;
  }
}

// The recognisers' single pass (frames computed as the stacking needs them, in the signal's
// own buffer) gives exactly the filter bank followed by the stacking, for strides shorter,
// equal to and longer than the stack, and lengths at and around the edges.
TEST(FeatureProcessorTest, StackedExtractionMatchesTheTwoSteps) {
  const auto fbank = FbankExtractor::create(16000.0f, 80, 0.0f);
  ASSERT_TRUE(fbank) << fbank.error();
  // With frames of 400 samples every 160, the full length gives 1 + 15933 / 160 = 100 frames and
  // leaves 93 samples over.
  std::vector<float> signal(16000 + 333);
  for (size_t i = 0; i < signal.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    // The second tone rises in pitch with time, so a frame taken from the wrong place would
    // differ.
    signal[i] = 0.3f * std::sin(6.2831853f * 210.0f * t) + 0.05f * std::sin(6.2831853f * 3300.0f * t * (1.0f + t));
  }
  struct Case {
    size_t lfr_m, lfr_n;
  };
  for (const Case& c : {Case{7, 6}, Case{5, 1}, Case{1, 1}, Case{3, 7}, Case{4, 4}}) {
    std::vector<float> shift(80 * c.lfr_m), scale(80 * c.lfr_m);
    for (size_t i = 0; i < shift.size(); ++i) {
      // The shift grows across the whole stacked row instead of repeating every 80 columns, so a
      // slot normalised with another slot's statistics gives different values.
      shift[i] = -10.0f + 0.01f * static_cast<float>(i);
      scale[i] = 0.2f + 0.001f * static_cast<float>(i % 80);
    }
    auto p = FeatureProcessor::from_text(mvn(shift, scale), c.lfr_m, c.lfr_n);
    ASSERT_TRUE(p) << p.error();
    // 1, 2, 12, 13 and 99 frames.
    for (size_t n : {size_t{400}, size_t{560}, size_t{400 + 11 * 160}, size_t{400 + 12 * 160 + 159}, signal.size()}) {
      const std::span<const float> samples(signal.data(), n);
      // The extraction overwrites this copy; the untouched signal is still needed for the expected
      // result and the next lengths.
      std::vector<float> buffer(samples.begin(), samples.end());
      auto stacked = p->extract_stacked(*fbank, buffer);
      ASSERT_TRUE(stacked) << stacked.error();
      const FeatureMatrix expected = p->process(*fbank->extract(samples));
      EXPECT_EQ(stacked->rows, expected.rows) << c.lfr_m << "/" << c.lfr_n << ", " << n;
      EXPECT_EQ(stacked->cols, expected.cols);
      // Exact equality is intended: both ways must do the same float operations in the same order.
      EXPECT_EQ(stacked->data, expected.data) << c.lfr_m << "/" << c.lfr_n << ", " << n;
    }
  }
  // One sample short of a single frame.
  std::vector<float> short_buffer(399, 0.1f);
  auto too_short = identity_processor(560, 7, 6).extract_stacked(*fbank, short_buffer);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "音频太短，无法提取特征");
}

// The single pass dithers as the filter bank does: with the same seed the two agree, and the
// dithered features differ from the plain ones.
TEST(FeatureProcessorTest, StackedExtractionDithers) {
  const auto dithered = FbankExtractor::create(16000.0f, 80, 1.0f);
  const auto plain = FbankExtractor::create(16000.0f, 80, 0.0f);
  ASSERT_TRUE(dithered && plain);
  const auto p = identity_processor(560, 7, 6);
  std::vector<float> signal(8000);
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = 0.01f * std::sin(0.05f * static_cast<float>(i));

  FbankExtractor::seed_dither_for_thread(42);
  std::vector<float> buffer = signal;
  auto stacked = p.extract_stacked(*dithered, buffer);
  ASSERT_TRUE(stacked);
  // The first extraction has used up part of the noise sequence, so the generator has to be put
  // back before the reference run.
  FbankExtractor::seed_dither_for_thread(42);
  EXPECT_EQ(stacked->data, p.process(*dithered->extract(signal)).data);
  EXPECT_NE(stacked->data, p.process(*plain->extract(signal)).data);
}

TEST(FeatureProcessorTest, NormalisesEachColumnAndLeavesColumnsBeyondTheStatistics) {
  // The statistics cover three columns, while stacking two frames of two columns gives four. Each
  // covered column becomes (x + shift) * scale: (3 + 1) * 2 = 8, (4 - 2) * 0.5 = 1 and (3 + 0.5) *
  // 10 = 35.
  auto p = FeatureProcessor::from_text(mvn({1.0f, -2.0f, 0.5f}, {2.0f, 0.5f, 10.0f}), 2, 1);
  ASSERT_TRUE(p) << p.error();
  FeatureMatrix in(1, 2);
  in.at(0, 0) = 3.0f;
  in.at(0, 1) = 4.0f;
  const FeatureMatrix out = p->process(in);
  ASSERT_EQ(out.cols, 4u);
  // Row [3, 4, 3, 4]: three normalised columns, the fourth as stacked.
  EXPECT_EQ(out.data, (std::vector<float>{8.0f, 1.0f, 35.0f, 4.0f}));
}

TEST(FeatureProcessorTest, AmMvnErrors) {
  const std::string row560 = bracket(std::vector<float>(560, 1.0f));
  const std::string row559 = bracket(std::vector<float>(559, 1.0f));
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text breaks one rule: the number of marker lines, equal list lengths, a bracket missing
  // on either side, brackets in reverse order, and an entry that is not a number. The expected
  // text is matched as a prefix, because a number error goes on with details.
  const Case cases[] = {
      {"<Nnet>\n</Nnet>\n", "am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: 0"},
      {"<AddShift>\n<LearnRateCoef> 0 [ 1 2 ]\n<Rescale>\n", "am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: 1"},
      {"<LearnRateCoef> 0 " + row560 + "\n<LearnRateCoef> 0 " + row559 + "\n",
       "CMVN 参数维度不匹配: mean=560, var=559"},
      {"<LearnRateCoef> 0 1 2\n<LearnRateCoef> 0 [ 1 ]\n", "未找到 '[' "},
      {"<LearnRateCoef> 0 [ 1 2\n<LearnRateCoef> 0 [ 1 ]\n", "未找到 ']' "},
      {"<LearnRateCoef> 0 ] 1 [\n<LearnRateCoef> 0 [ 1 ]\n", "方括号位置错误"},
      {"<LearnRateCoef> 0 [ 1 ]\n<LearnRateCoef> 0 [ 1 x2 ]\n", "解析数值失败: "},
  };
  for (const Case& c : cases) {
    auto p = FeatureProcessor::from_text(c.text, 7, 6);
    ASSERT_FALSE(p) << c.text;
    EXPECT_TRUE(p.error().starts_with(c.error)) << p.error();
  }
}

TEST(FeatureProcessorTest, AmMvnReadingRules) {
  // CRLF endings, a marker anywhere on the line, text around the brackets, a third marker line
  // ignored, tabs and runs of blanks between the numbers.
  auto p = FeatureProcessor::from_text(
      "x <LearnRateCoef> [\t1.5  -2e1 +3 ] tail\r\n"
      "<LearnRateCoef>0[0.25 4 inf]\r\n"
      "<LearnRateCoef> 0 [ 9 9 9 9 ]\r\n",
      1, 1);
  ASSERT_TRUE(p) << p.error();
  // Exponents and a leading plus sign are accepted, and the text after the closing bracket is
  // ignored.
  EXPECT_EQ(p->cmvn_shift(), (std::vector<float>{1.5f, -20.0f, 3.0f}));
  EXPECT_EQ(p->cmvn_scale(), (std::vector<float>{0.25f, 4.0f, INFINITY}));

  // Empty lists are valid statistics of width zero. The second line also ends without a line feed.
  auto empty = FeatureProcessor::from_text("<LearnRateCoef> [   ]\n<LearnRateCoef> []", 1, 1);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->cmvn_shift().empty());
}

TEST(FeatureProcessorTest, RefusesAZeroStackingParameter) {
  // Either value being zero is refused when the processor is built, so the stacking never has to
  // divide by a zero stride.
  for (auto [m, n] : {std::pair<size_t, size_t>{7, 0}, {0, 6}}) {
    auto p = FeatureProcessor::from_text(mvn({1}, {1}), m, n);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), fmt::format("LFR 参数无效: lfr_m={}, lfr_n={}", m, n));
  }
}

TEST(FeatureProcessorTest, FileErrors) {
  test::TempHome home;
  auto missing = FeatureProcessor::create(home.home() / "am.mvn", 7, 6);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取 am.mvn 失败: No such file or directory (os error 2)");

  // The byte 0xFF cannot occur in UTF-8. Both marker lines are well formed, so the encoding alone
  // causes the refusal.
  test::write_text(home.home() / "bad.mvn", "<LearnRateCoef> [ 1 ]\n\xff\n<LearnRateCoef> [ 1 ]\n");
  auto invalid = FeatureProcessor::create(home.home() / "bad.mvn", 7, 6);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "读取 am.mvn 失败: stream did not contain valid UTF-8");
}

TEST(FeatureProcessorTest, ReadsTheFixtureStatistics) {
  // The widths are 7 * 80 and 5 * 80. Both files load with the same stacking parameters, since the
  // statistics' width is not checked against them.
  for (auto [id, width] : {std::pair{test::kZhModelId, size_t{560}}, {test::kVadModelId, size_t{400}}}) {
    auto p = FeatureProcessor::create(test::model_fixture_dir(id) / "am.mvn", 7, 6);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->cmvn_shift().size(), width) << id;
  }
}

}  // namespace
}  // namespace quorin::transcribe::features
