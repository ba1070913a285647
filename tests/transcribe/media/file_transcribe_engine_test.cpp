/*
 * Runs file transcription from 16 kHz samples to punctuated, timed segments, with a scripted
 * recogniser in place of a speech model and fixture models for voice activity and punctuation.
 * Tests enter either at transcribe_samples, which runs the detection, or at transcribe_detected,
 * which takes a ready list of segments or a detection error. Progress events, captured log lines
 * and recorded piece lengths show how far a run got. The cancel flag is global, so the fixture
 * clears it before each of its tests. Two plain tests cover the progress JSON and the order in
 * which engines are fetched.
 */
#include "transcribe/media/file_transcribe_engine.h"

#include <mutex>

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/media/media_files.h"

namespace quorin::transcribe::media {
namespace {

// A recogniser that answers from a script (the last answer repeats), records the length of
// every piece and runs a hook before answering.
class ScriptedRecogniser : public asr::AsrEngine {
 public:
  explicit ScriptedRecogniser(std::vector<std::expected<std::string, std::string>> answers)
      : answers_(std::move(answers)) {}
  model_cache::AsrModelType model_type() const override { return model_cache::AsrModelType::ParaformerChinese; }
  std::expected<std::string, std::string> transcribe(std::vector<float> samples, uint32_t rate) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(rate, 16000u);
    lengths_.push_back(samples.size());
    // The length is already stored, so the hook sees calls counted from 1. It runs with the mutex
    // held, so a hook must not call lengths(), which takes the same lock.
    if (on_call) on_call(lengths_.size());
    // With two answers, calls 1, 2 and 3 read indexes 0, 1 and 1. The script needs at least one
    // answer.
    return answers_[std::min(lengths_.size(), answers_.size()) - 1];
  }
  void refresh_hotwords() override {}
  std::vector<size_t> lengths() const {
    std::lock_guard lock(mutex_);
    return lengths_;
  }
  std::function<void(size_t call)> on_call;

 private:
  mutable std::mutex mutex_;
  std::vector<std::expected<std::string, std::string>> answers_;
  std::vector<size_t> lengths_;
};

// Five seconds at 16 kHz: tone from 0 to 1 s and from 3 to 4 s (samples 0 and 48000 onwards),
// silence in the rest.
std::vector<float> bursts_16k() {
  auto first = test::media::sine(80000, 1000.0, 16000, 0.1);
  for (size_t i = 16000; i < 48000; ++i) first[i] = 0.0;
  for (size_t i = 64000; i < 80000; ++i) first[i] = 0.0;
  return std::vector<float>(first.begin(), first.end());
}

// Stage, current, total and percent of every "transcribe_progress" event.
std::vector<std::string> stages(const test::FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.event, "transcribe_progress");
    EXPECT_FALSE(e.label.has_value());
    // dump() keeps the percent as it is serialised, for example 43.333336 or 20.0.
    out.push_back(fmt::format("{} {}/{} {}", e.payload["stage"].get<std::string>(),
                              e.payload["currentSegment"].get<uint64_t>(), e.payload["totalSegments"].get<uint64_t>(),
                              e.payload["percent"].dump()));
  }
  return out;
}

// The synthetic voice-activity model (a 1 kHz tone of amplitude 0.1 is speech) and the
// punctuation model (好 -> "，", 了 -> "。").
class FileTranscribeEngineTest : public ::testing::Test {
 protected:
  // The models must be in the temporary home before engine() creates the engines. The cancel test
  // leaves the flag set, which would end later runs in the same process.
  FileTranscribeEngineTest() {
    test::install_model_fixture(home.home(), test::kVadModelId);
    test::install_model_fixture(home.home(), test::kPuncModelId);
    transcribe_cancel_flag.store(false);
  }

  // Without with_vad the voice-activity engine stays null, which is enough for tests that hand
  // their segments to transcribe_detected. Tests of transcribe_samples pass true.
  FileTranscribeEngine engine(std::shared_ptr<ScriptedRecogniser> recogniser, bool with_vad = false) {
    auto punc = punctuation::PunctuationEngine::create();
    EXPECT_TRUE(punc) << punc.error();
    std::shared_ptr<vad::VadEngine> vad_engine;
    if (with_vad) {
      auto created = vad::VadEngine::create();
      EXPECT_TRUE(created) << created.error();
      vad_engine = *created;
    }
    return FileTranscribeEngine{vad_engine, std::move(recogniser), *punc};
  }

  test::TempHome home;
  test::LogCapture log{logging::Level::Trace};
  test::FakeApp app;
};

TEST_F(FileTranscribeEngineTest, TwoBurstsBecomeTwoPunctuatedSegmentsWithTheirStagesInOrder) {
  auto recogniser = std::make_shared<ScriptedRecogniser>(
      std::vector<std::expected<std::string, std::string>>{std::string("你 好"), std::string("世 界")});
  auto result = transcribe_samples(engine(recogniser, true), bursts_16k(), app);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->segments.size(), 2u);
  EXPECT_LT(result->segments[0].start_ms, 300u);
  // The second burst starts at sample 48000, and 48000 / 16 is 3000 ms; the detector may place the
  // edge a little off.
  EXPECT_NEAR(static_cast<double>(result->segments[1].start_ms), 3000.0, 300.0);
  EXPECT_EQ(result->segments[0].text, "你好。");
  EXPECT_EQ(result->segments[1].text, "世界。");
  EXPECT_EQ(result->full_text, "你好。世界。");
  // Pieces share the range from 20 to 90 percent as 20 + done / total * 70, so piece 2 of 2 starts
  // at 55. The counter holds the pieces already done, one less than the number in the stage text.
  EXPECT_EQ(stages(app), (std::vector<std::string>{"正在进行语音检测 (VAD)... 0/0 5.0", "正在转录 1/2 段... 0/2 20.0",
                                                   "正在转录 2/2 段... 1/2 55.0", "转录完成，正在处理... 2/2 90.0",
                                                   "正在添加标点符号... 2/2 90.0", "转录完成 2/2 100.0"}));
  EXPECT_EQ(
      app.events().front().payload.dump(),
      R"({"currentSegment":0,"totalSegments":0,"percent":5.0,"currentText":"","stage":"正在进行语音检测 (VAD)..."})");
  EXPECT_TRUE(log.contains("开始转录音频: 80000 个采样点, 时长 5.0 秒"));
  EXPECT_TRUE(log.contains("VAD 检测到 2 个语音段"));
  // Characters are code points: two texts of three make 6, though they take 18 bytes in UTF-8.
  EXPECT_TRUE(log.contains("文件转录完成，共 2 个分段，6 个字符"));
  EXPECT_EQ(to_json(MediaTranscribeResult{{{0, 1200, "你好。"}}, "你好。"}).dump(),
            R"({"segments":[{"startMs":0,"endMs":1200,"text":"你好。"}],"fullText":"你好。"})");
}

TEST_F(FileTranscribeEngineTest, SilenceHasNoSpeech) {
  auto recogniser = std::make_shared<ScriptedRecogniser>(std::vector<std::expected<std::string, std::string>>{"x"});
  auto result = transcribe_samples(engine(recogniser, true), std::vector<float>(48000, 0.0f), app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "未检测到语音内容");
  EXPECT_EQ(stages(app), (std::vector<std::string>{"正在进行语音检测 (VAD)... 0/0 5.0"}));
}

TEST_F(FileTranscribeEngineTest, AFailedDetectionMakesTheWholeSignalOneSegment) {
  // End times are whole milliseconds. 16001 samples are 1000.06 ms, cut to 1000, and 1000 ms map
  // back to 16000 samples, so the recogniser does not get the last one.
  for (const auto& [n, end_ms, used] :
       std::vector<std::tuple<size_t, uint64_t, size_t>>{{160000, 10000, 160000}, {16001, 1000, 16000}}) {
    auto recogniser = std::make_shared<ScriptedRecogniser>(std::vector<std::expected<std::string, std::string>>{"好"});
    auto result = transcribe_detected(engine(recogniser), std::vector<float>(n, 0.1f),
                                      std::unexpected(std::string("推理失败")), app);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->segments, (std::vector<TranscribeSegment>{{0, end_ms, "好。"}}));
    EXPECT_EQ(recogniser->lengths(), std::vector<size_t>{used});
  }
  EXPECT_TRUE(log.contains("VAD 检测失败: 推理失败, 将整段作为语音"));
}

TEST_F(FileTranscribeEngineTest, ShortAndMisplacedSegmentsAreDroppedButKeepTheirPositions) {
  auto recogniser = std::make_shared<ScriptedRecogniser>(
      std::vector<std::expected<std::string, std::string>>{std::string("你"), std::string("好")});
  // 300 ms is 4800 samples (kept); the last segment is cut to 4799 samples by the end of the
  // signal (dropped); the third starts past the end and has no samples at all.
  const std::vector<vad::VadSegment> segments = {{0, 300}, {1000, 1300}, {20000, 21000}, {1500, 1900}};
  // The signal ends at sample 28799. The last segment starts at 24000 and asks for 6400 samples,
  // but 4799 are left.
  auto result = transcribe_detected(engine(recogniser), std::vector<float>(24000 + 4799, 0.1f), segments, app);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(recogniser->lengths(), (std::vector<size_t>{4800, 4800}));
  EXPECT_EQ(result->segments, (std::vector<TranscribeSegment>{{0, 300, "你。"}, {1000, 1300, "好。"}}));
  // 4799 / 16000 is 0.29994 s, which prints as 0.30 although it is one sample under the limit.
  EXPECT_TRUE(log.contains("跳过过短片段: 0.30s"));
  EXPECT_EQ(log.count_containing("跳过过短片段"), 1u);
  EXPECT_TRUE(log.contains("语音段 2: 1.00s - 1.30s (0.30s)"));
  EXPECT_EQ(log.count_containing("语音段 3"), 0u);
  EXPECT_TRUE(log.contains("段 2 转录完成: 好..."));
  EXPECT_TRUE(log.contains("有效语音段数: 2"));
}

TEST_F(FileTranscribeEngineTest, PercentsOfFourPiecesAndPiecesThatGiveNothing) {
  // The third answer repeats for the fourth piece, so no piece yields text. Failed and empty
  // pieces are logged and passed over, and the run still succeeds with an empty text.
  auto recogniser = std::make_shared<ScriptedRecogniser>(std::vector<std::expected<std::string, std::string>>{
      std::unexpected(std::string("模型推理失败")), std::string(""), std::unexpected(std::string("again"))});
  const std::vector<vad::VadSegment> segments = {{0, 400}, {500, 900}, {1000, 1400}, {1500, 1900}};
  auto result = transcribe_detected(engine(recogniser), std::vector<float>(32000, 0.1f), segments, app);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->segments.empty());
  EXPECT_EQ(result->full_text, "");
  // Each of the four pieces is worth 70 / 4 = 17.5 percent, and a failed piece moves the count on
  // like a good one.
  EXPECT_EQ(stages(app), (std::vector<std::string>{"正在转录 1/4 段... 0/4 20.0", "正在转录 2/4 段... 1/4 37.5",
                                                   "正在转录 3/4 段... 2/4 55.0", "正在转录 4/4 段... 3/4 72.5",
                                                   "转录完成，正在处理... 4/4 90.0", "正在添加标点符号... 4/4 90.0",
                                                   "转录完成 4/4 100.0"}));
  EXPECT_TRUE(log.contains("ASR 转录失败 (段 1): 模型推理失败"));
  EXPECT_TRUE(log.contains("段 2 转录结果为空"));
}

TEST_F(FileTranscribeEngineTest, ACancelIsSeenAfterVoiceActivityAndBeforeEachPiece) {
  const std::vector<vad::VadSegment> segments = {{0, 400}, {500, 900}, {1000, 1400}};
  auto recogniser = std::make_shared<ScriptedRecogniser>(std::vector<std::expected<std::string, std::string>>{"好"});
  // The flag goes up while piece 2 is being recognised. That call still finishes; the check before
  // piece 3 finds the flag, so there are two calls and no third stage.
  recogniser->on_call = [](size_t call) {
    if (call == 2) transcribe_cancel_flag.store(true);
  };
  auto during = transcribe_detected(engine(recogniser), std::vector<float>(32000, 0.1f), segments, app);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "转录已取消");
  EXPECT_EQ(recogniser->lengths().size(), 2u);
  EXPECT_EQ(stages(app), (std::vector<std::string>{"正在转录 1/3 段... 0/3 20.0", "正在转录 2/3 段... 1/3 43.333336"}));
  EXPECT_TRUE(log.contains("转录任务已被用户取消"));

  // Set before the check after voice activity: nothing is recognised, even with no segment.
  for (const auto& list : {segments, std::vector<vad::VadSegment>{}}) {
    // The flag is still set from the run above. An empty list gives the cancel error and not the
    // one for missing speech, so the cancel has to be checked first.
    auto early = transcribe_detected(engine(recogniser), std::vector<float>(32000, 0.1f), list, app);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "转录已取消");
  }
  EXPECT_EQ(recogniser->lengths().size(), 2u);
  EXPECT_TRUE(log.contains("转录任务已被用户取消（VAD 后）"));
}

TEST_F(FileTranscribeEngineTest, NoSegmentOrNoneLongEnough) {
  auto recogniser = std::make_shared<ScriptedRecogniser>(std::vector<std::expected<std::string, std::string>>{"好"});
  // An empty list and a list with nothing long enough have different errors. 200 ms are 3200
  // samples, under the 4800 a piece needs, so the recogniser is not called in either case.
  auto none =
      transcribe_detected(engine(recogniser), std::vector<float>(32000, 0.1f), std::vector<vad::VadSegment>{}, app);
  EXPECT_EQ(none.error(), "未检测到语音内容");
  auto short_only = transcribe_detected(engine(recogniser), std::vector<float>(32000, 0.1f),
                                        std::vector<vad::VadSegment>{{0, 200}}, app);
  EXPECT_EQ(short_only.error(), "未检测到有效语音内容");
  EXPECT_TRUE(recogniser->lengths().empty());
}

TEST(TranscribeProgressTest, WrittenAndReadBack) {
  // The float sum rounds to 43.333336, one step above the float nearest to 43 1/3, so the order of
  // the operations shows in the text. Widened to double, the value would print with more digits.
  const TranscribeProgress progress{1, 3, 20.0f + 1.0f / 3.0f * 70.0f, "", "正在转录 2/3 段..."};
  const std::string text = to_compact_json(to_json(progress));
  EXPECT_EQ(
      text,
      R"({"currentSegment":1,"totalSegments":3,"percent":43.333336,"currentText":"","stage":"正在转录 2/3 段..."})");
  EXPECT_EQ(read_transcribe_progress(text), progress);
  // The array form is read by position, in the order of the struct's fields. Blanks around it are
  // allowed, and the whole number 100 is taken as a percent.
  EXPECT_EQ(read_transcribe_progress(R"( [4, 4, 100, "", "转录完成"] )"),
            (TranscribeProgress{4, 4, 100.0f, "", "转录完成"}));
  // Keys may come in any order, and the unknown jobId is ignored.
  EXPECT_EQ(read_transcribe_progress(
                R"({"jobId":"x","stage":"s","currentText":"t","percent":5,"totalSegments":0,"currentSegment":0})"),
            (TranscribeProgress{0, 0, 5.0f, "t", "s"}));

  // In turn: a missing field, a repeated key, an array one item short, a negative count, a value
  // that is neither object nor array, and text after the object's end.
  const std::vector<std::string> rejected = {
      R"({"currentSegment":0,"totalSegments":0,"percent":5.0,"currentText":""})",
      R"({"currentSegment":0,"totalSegments":0,"percent":5.0,"currentText":"","stage":"a","stage":"b"})",
      R"([0, 0, 5.0, ""])",
      R"({"currentSegment":-1,"totalSegments":0,"percent":5.0,"currentText":"","stage":"a"})",
      R"("stage")",
      R"({"currentSegment":0,"totalSegments":0,"percent":5.0,"currentText":"","stage":"a"} x)",
  };
  for (const std::string& payload : rejected) EXPECT_FALSE(read_transcribe_progress(payload)) << payload;
  EXPECT_EQ(read_transcribe_progress(rejected[0]).error(), "missing field `stage`");
}

TEST(MakeFileTranscribeEngineTest, TheEnginesAreTakenInOrderAndTheFirstFailureStopsIt) {
  test::LogCapture log{logging::Level::Info};
  std::vector<std::string> asked;
  EngineSources sources;
  // A null engine will do here, since building the transcription engine does not run it. Each
  // source notes its name so that the order can be compared.
  sources.vad = [&]() -> std::expected<std::shared_ptr<vad::VadEngine>, std::string> {
    asked.push_back("vad");
    return std::shared_ptr<vad::VadEngine>();
  };
  sources.asr = [&]() -> std::expected<asr::AsrEngineHandle, std::string> {
    asked.push_back("asr");
    return std::unexpected(std::string("ASR 引擎未初始化"));
  };
  sources.punctuation = [&]() -> std::expected<std::shared_ptr<punctuation::PunctuationEngine>, std::string> {
    asked.push_back("punctuation");
    return std::shared_ptr<punctuation::PunctuationEngine>();
  };
  auto made = make_file_transcribe_engine(sources);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "ASR 引擎未初始化");
  EXPECT_EQ(asked, (std::vector<std::string>{"vad", "asr"}));
  EXPECT_TRUE(log.contains("初始化文件转录引擎..."));
  EXPECT_FALSE(log.contains("✅ 文件转录引擎初始化成功"));

  // The other two sources stay as they are and keep writing to the same list, so it is cleared
  // before the second attempt.
  sources.asr = [&]() -> std::expected<asr::AsrEngineHandle, std::string> {
    asked.push_back("asr");
    return std::make_shared<ScriptedRecogniser>(std::vector<std::expected<std::string, std::string>>{"x"});
  };
  asked.clear();
  ASSERT_TRUE(make_file_transcribe_engine(sources));
  EXPECT_EQ(asked, (std::vector<std::string>{"vad", "asr", "punctuation"}));
  EXPECT_TRUE(log.contains("✅ 文件转录引擎初始化成功"));
}

}  // namespace
}  // namespace quorin::transcribe::media
