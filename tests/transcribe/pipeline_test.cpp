/*
 * Follows a recording from raw samples to delivered text: resampling, recognition of separate
 * segments, then the full transcribe_audio chain with its text steps, dataset and one-minute
 * switch. A scripted recogniser stands in for the speech model; it is either handed straight to
 * recognise_segments or registered through asr::init_asr_engine by load_engine. Punctuation and
 * voice detection run on fixtures installed in a temporary home. The registered recogniser belongs
 * to the process rather than to a test, so a test that needs particular answers loads its own
 * before it calls run. Many checks read captured log lines, so the wording and rounding of those
 * messages are pinned too.
 */
#include "transcribe/pipeline.h"

#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "common/json.h"
#include "core/app_state.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"

namespace quorin::transcribe {
namespace {

namespace fs = std::filesystem;

// A recogniser that answers from a script (the last answer repeats) and records what it got.
class ScriptedEngine : public asr::AsrEngine {
 public:
  // The script needs at least one answer, because transcribe falls back to the last entry once the
  // script is used up.
  explicit ScriptedEngine(std::vector<std::expected<std::string, std::string>> answers)
      : answers_(std::move(answers)) {}
  model_cache::AsrModelType model_type() const override { return model_cache::AsrModelType::ParaformerChinese; }
  std::expected<std::string, std::string> transcribe(std::vector<float> samples, uint32_t sample_rate) override {
    std::lock_guard lock(mutex_);
    // Recording comes before the lookup, so calls_.size() - 1 is the zero-based number of this
    // call. With two answers, the first three calls read entries 0, 1 and 1.
    calls_.emplace_back(samples.size(), sample_rate);
    return answers_[std::min(calls_.size() - 1, answers_.size() - 1)];
  }
  void refresh_hotwords() override {}
  // Returns a copy taken under the lock, so a test can compare it without holding the mutex.
  std::vector<std::pair<size_t, uint32_t>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::expected<std::string, std::string>> answers_;
  std::vector<std::pair<size_t, uint32_t>> calls_;
};

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which does not search unnamed namespaces.
// That is why the unnamed namespace is closed before this function and reopened after it.
void PrintTo(const TranscribeResult& r, std::ostream* os) { *os << "{\"" << r.text << "\", " << r.replacements << "}"; }

namespace {

// The returned pointer and the registered handle share one object, so a test can read calls()
// after the pipeline has used the recogniser. A failed registration is recorded but does not stop
// the test.
std::shared_ptr<ScriptedEngine> load_engine(std::vector<std::expected<std::string, std::string>> answers) {
  auto engine = std::make_shared<ScriptedEngine>(std::move(answers));
  auto loaded = asr::init_asr_engine(model_cache::AsrModelType::ParaformerChinese, [engine](model_cache::AsrModelType) {
    return std::expected<asr::AsrEngineHandle, std::string>(engine);
  });
  EXPECT_TRUE(loaded);
  return engine;
}

// The divisor is fixed at 16000, which gives 16 samples per cycle. The same samples read at 32 kHz
// last half as long and sound at 2 kHz.
std::vector<float> sine(size_t n, float amplitude) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(6.2831853f * 1000.0f * float(i) / 16000.0f);
  return out;
}

TEST(ResampleTo16kTest, LengthsAndIdentity) {
  // The length scales by 16000 / rate: 96000 samples at 48 kHz are 2 s, hence 32000.
  EXPECT_EQ(resample_to_16k(std::vector<float>(96000, 0.1f), 48000).size(), 32000u);
  EXPECT_EQ(resample_to_16k(std::vector<float>(44100, 0.1f), 44100).size(), 16000u);
  EXPECT_TRUE(resample_to_16k({}, 48000).empty());
  const std::vector<float> same = {0.1f, -0.2f, 0.3f};
  EXPECT_EQ(resample_to_16k(same, 16000), same);
  // 8 kHz doubles, each new sample halfway between its neighbours; the last one is held.
  EXPECT_EQ(resample_to_16k(std::vector<float>{0.0f, 1.0f}, 8000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
}

class RecogniseSegmentsTest : public ::testing::Test {
 protected:
  test::LogCapture log{logging::Level::Trace};
  std::vector<float> audio = std::vector<float>(16000 * 10, 0.1f);  // 10 s at 16 kHz
};

TEST_F(RecogniseSegmentsTest, ShortSegmentsAreSkippedAtThreeTenthsOfASecond) {
  ScriptedEngine engine({std::string("好")});
  // 299 ms is 4784 samples, 300 ms is 4800.
  auto text = recognise_segments(engine, audio, {{0, 299}, {1000, 1300}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "好");
  // The only call is for the second segment: 300 ms times 16 samples per ms is 4800. The limit
  // itself is therefore accepted.
  EXPECT_EQ(engine.calls(), (std::vector<std::pair<size_t, uint32_t>>{{4800, 16000}}));
  // 299 ms prints as 0.30s after rounding, so the skipped and the accepted segment show the same
  // duration in the log.
  EXPECT_TRUE(log.contains("跳过过短片段 1: 0.30s"));
  EXPECT_TRUE(log.contains("转录片段 2/2: 1.00s - 1.30s (0.30s)"));
  // The count is in characters, not bytes: 好 takes three bytes in UTF-8 but counts as 1.
  EXPECT_TRUE(log.contains("VAD 分段转录完成: 1 个有效片段，共 1 字符"));
}

TEST_F(RecogniseSegmentsTest, NoUsableSegmentFails) {
  const std::vector<std::vector<vad::VadSegment>> cases = {
      {{0, 100}, {500, 799}},  // all too short
      {{20000, 30000}},        // entirely beyond the signal
  };
  for (const auto& segments : cases) {
    ScriptedEngine engine({std::string("好")});
    auto text = recognise_segments(engine, audio, segments);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "所有片段转录均失败");
    // The failure is reached without a single recogniser call, so the error does not depend on the
    // scripted answer.
    EXPECT_TRUE(engine.calls().empty());
  }
}

TEST_F(RecogniseSegmentsTest, SegmentsBeyondTheSignalAreCutOrSkippedButCounted) {
  ScriptedEngine engine({std::string("你好"), std::string("世界")});
  // The signal has 160000 samples. The second segment starts at 9500 * 16 = 152000, which leaves
  // 8000 samples, still above the 0.3 s minimum.
  auto text = recognise_segments(engine, audio, {{1000, 2000}, {9500, 12000}, {11000, 12000}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好世界");
  // The second is cut at the end of the signal; the third has no samples and is left out
  // without a line.
  EXPECT_EQ(engine.calls(), (std::vector<std::pair<size_t, uint32_t>>{{16000, 16000}, {8000, 16000}}));
  // The line keeps the requested end of 12.00s, but the duration in brackets is that of the
  // samples left after the cut.
  EXPECT_TRUE(log.contains("转录片段 2/3: 9.50s - 12.00s (0.50s)"));
  EXPECT_EQ(log.count_containing("片段 3"), 0u);
  EXPECT_TRUE(log.contains("VAD 分段转录完成: 2 个有效片段，共 4 字符"));
}

TEST_F(RecogniseSegmentsTest, FailingAndEmptySegmentsAreSkipped) {
  // One answer per segment: an error, an empty text, then a usable one. A single usable segment is
  // enough for the whole call to succeed.
  ScriptedEngine engine({std::unexpected(std::string("模型推理失败: boom")), std::string(""), std::string("hi")});
  auto text = recognise_segments(engine, audio, {{0, 1000}, {2000, 3000}, {4000, 5000}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hi");
  bool warned = false;
  for (const auto& l : log.lines())
    if (l.level == logging::Level::Warn && l.target == "quorin_lib::transcribe" &&
        l.message == "片段 1 转录失败: 模型推理失败: boom，跳过")
      warned = true;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(log.contains("片段 2 转录结果为空，跳过"));
}

// The whole chain with the synthetic punctuation model (好 -> "，", 了 -> "。", else none)
// and voice-activity model (a 1 kHz tone of amplitude 0.1 is speech, zeros are nothing).
class TranscribeAudioTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so the temporary home exists when the models
  // are installed. Having both in place first also lets a test remove one again.
  TranscribeAudioTest() {
    test::install_model_fixture(home.home(), test::kPuncModelId);
    test::install_model_fixture(home.home(), test::kVadModelId);
  }

  std::expected<TranscribeResult, std::string> run(std::vector<float> samples, uint32_t rate = 16000) {
    return transcribe_audio(state, std::move(samples), rate);
  }

  fs::path dataset() const { return home.data_dir() / "dataset"; }

  test::TempHome home;
  test::LogCapture log{logging::Level::Trace};
  AppState state;
};

TEST_F(TranscribeAudioTest, TextStepsFollowTheirSwitches) {
  struct Case {
    std::string raw;
    bool trailing, numbers, fillers;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"你 好 世 界", false, false, false, "你好，世界。"},
      {"你 好 世 界", true, false, false, "你好，世界"},
      {"三 百 个", false, true, false, "300个。"},
      {"三 百 个", false, false, false, "三百个。"},
      {"嗯 嗯 嗯 我 觉 得", false, false, true, "我觉得。"},
      {"嗯 嗯 嗯 我 觉 得", false, false, false, "嗯嗯嗯我觉得。"},
      {"h e l l o 了", true, false, false, "hello了"},
  };
  for (const auto& c : cases) {
    // Each case registers a new recogniser, as the previous one would go on repeating its own
    // answer.
    load_engine({c.raw});
    // The state lives through the whole loop, so each case sets all three switches, including
    // those it wants off.
    state.remove_trailing_period.set(c.trailing);
    state.convert_chinese_number.set(c.numbers);
    state.filter_filler_words.set(c.fillers);
    auto result = run(std::vector<float>(16000, 0.1f));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (TranscribeResult{c.text, 0})) << c.raw;
  }
  EXPECT_TRUE(log.contains("ASR转录完成（无标点）: h e l l o 了"));
  EXPECT_TRUE(log.contains("字母合并: h e l l o 了 -> hello 了"));
  EXPECT_TRUE(log.contains("已删除结尾句号: hello了"));
  // The left side already ends in "。", which shows that number conversion works on punctuated
  // text. The filler line below shows the same for its step.
  EXPECT_TRUE(log.contains("数字转换: 三百个。 -> 300个。"));
  EXPECT_TRUE(log.contains("填充词过滤: 嗯嗯嗯我觉得。 -> 我觉得。"));
  EXPECT_EQ(log.count_containing("填充词过滤: "), 1u);  // not with the switch off
}

TEST_F(TranscribeAudioTest, TheDictionaryAlwaysAppliesAndCountsReplacements) {
  load_engine({std::string("你 好 世 界")});
  auto plain = run(std::vector<float>(1600, 0.0f));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (TranscribeResult{"你好，世界。", 0}));

  state.replace_dict.set(ReplaceDictConfig{{{"世界", "地球"}, {"你好", "您好"}}, true});
  // The recogniser repeats its only answer, so the raw text equals that of the first run and the
  // dictionary alone explains the difference. Each entry matches once, giving a count of 2.
  auto replaced = run(std::vector<float>(1600, 0.0f));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, (TranscribeResult{"您好，地球。", 2}));
}

TEST_F(TranscribeAudioTest, TheDataSetStoresThePunctuatedTextNotTheDeliveredOne) {
  load_engine({std::string("a b 你 好")});
  state.save_dataset.set(true);
  state.remove_trailing_period.set(true);
  auto result = run(std::vector<float>(4800, 0.5f), 48000);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "ab你好");

  const std::string index = test::read_text(dataset() / "dataset.jsonl");
  auto line = parse_json_strict(index.substr(0, index.find('\n')));
  ASSERT_TRUE(line) << index;
  // Three stages of one dictation are told apart: the raw answer with its blanks, the punctuated
  // text with its full stop, and the result above, from which the full stop was removed.
  EXPECT_EQ((*line)["raw_text"], "a b 你 好");
  EXPECT_EQ((*line)["text"], "ab你好。");
  // Stored as received: 4800 samples at 48 kHz.
  EXPECT_EQ(fs::file_size(dataset() / (*line)["audio"].get<std::string>()), 44u + 9600u);
}

TEST_F(TranscribeAudioTest, SixtySecondsAreRecognisedWholeOneSampleMoreIsSegmented) {
  auto engine = load_engine({std::string("你 好")});
  // 960000 / 16000 is exactly 60 s, and the limit is exceeded only above that. One more sample
  // still prints as 60.0s in the log.
  auto whole = run(std::vector<float>(960000, 0.0f));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(engine->calls(), (std::vector<std::pair<size_t, uint32_t>>{{960000, 16000}}));
  EXPECT_EQ(log.count_containing("启用 VAD 分段转录"), 0u);

  // Silence longer than a minute: the detector finds nothing.
  auto segmented = run(std::vector<float>(960001, 0.0f));
  ASSERT_FALSE(segmented);
  EXPECT_EQ(segmented.error(), "未检测到语音内容");
  EXPECT_TRUE(log.contains("音频时长 60.0s 超过阈值 60s，启用 VAD 分段转录"));
  EXPECT_TRUE(log.contains("VAD 检测到 0 个语音段"));
  // Still the one call from the first run: without detected speech the recogniser is not asked.
  EXPECT_EQ(engine->calls().size(), 1u);
}

TEST_F(TranscribeAudioTest, LongRecordingsAreRecognisedSegmentBySegment) {
  auto engine = load_engine({std::string("你 好"), std::string("世 界")});
  // 62 s at 32 kHz: a tone in the second second and in the sixty-first, silence around.
  std::vector<float> samples(62 * 32000, 0.0f);
  const auto tone = sine(32000, 0.1f);
  std::copy(tone.begin(), tone.end(), samples.begin() + 32000);
  std::copy(tone.begin(), tone.end(), samples.begin() + 60 * 32000);
  auto result = run(samples, 32000);
  ASSERT_TRUE(result) << result.error();
  // The two answers are joined before punctuation, so the comma after 好 falls inside one sentence
  // and only the end gets a full stop.
  EXPECT_EQ(result->text, "你好，世界。");
  EXPECT_TRUE(log.contains("音频时长 62.0s 超过阈值 60s，启用 VAD 分段转录"));
  EXPECT_TRUE(log.contains("VAD 检测到 2 个语音段"));
  const auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& [n, rate] : calls) {
    EXPECT_EQ(rate, 16000u);
    // The bounds leave room for the detector to trim or pad a one-second tone: between 14400 and
    // 32000 samples, counted after resampling to 16 kHz.
    EXPECT_GT(n, 16000u * 9 / 10);
    EXPECT_LT(n, 16000u * 2);
  }
}

TEST_F(TranscribeAudioTest, WithoutARecogniserDictationFails) {
  // Earlier tests in this file register a recogniser for the process, so the check runs only when
  // this test comes first, for example under a filter or in a process of its own.
  if (asr::get_asr_engine()) GTEST_SKIP() << "a recogniser was loaded earlier in this process";
  auto result = run(std::vector<float>(16000, 0.1f));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ASR 引擎未初始化");
}

TEST_F(TranscribeAudioTest, AMissingPunctuationModelFailsEveryDictationAfterRecognition) {
  fs::remove_all(test::model_cache_dir(home.home(), test::kPuncModelId));
  auto engine = load_engine({std::string("你 好")});
  state.save_dataset.set(true);
  auto result = run(std::vector<float>(16000, 0.1f));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "模型目录不存在: " + std::string(test::kPuncModelId));
  // Recognition has already happened when punctuation fails. The recognised text is then lost to
  // the caller, and no dataset folder appears although saving is on.
  EXPECT_EQ(engine->calls().size(), 1u);
  EXPECT_FALSE(fs::exists(dataset()));
}

}  // namespace
}  // namespace quorin::transcribe
