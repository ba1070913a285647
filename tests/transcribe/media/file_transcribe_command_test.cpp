/*
 * Runs the file transcription command from path to text, with real media fixtures and installed
 * voice detection and punctuation models, but a recogniser that gives a fixed answer. Each fixture
 * test starts signed in with that recogniser loaded, and FakeApp records the progress events that
 * stages turns into readable lines. Other tests take away the token, spoil the file or cancel
 * midway, then check the error, the log and how far the stages got. The last tests cover the
 * mapping of error texts and the calls through the dispatcher.
 */
#include "transcribe/media/file_transcribe_command.h"

#include <gtest/gtest.h>

#include "fixtures/account_api_stand_in.h"
#include "support/fake_app.h"
#include "support/model_fixtures.h"
#include "support/signed_in.h"
#include "support/test_env.h"
#include "transcribe/media/media_files.h"
#include "transcribe/transcribe_commands.h"

namespace quorin::transcribe::media {
namespace {

namespace fs = std::filesystem;

// Every piece is "三 百 个 世 界": a numeral the numeral switch converts and a word the
// dictionary can replace.
class NumeralRecogniser : public asr::AsrEngine {
 public:
  model_cache::AsrModelType model_type() const override { return model_cache::AsrModelType::ParaformerChinese; }
  // The audio is ignored, so each detected segment yields the same text and the expected full text
  // depends only on the number of segments.
  std::expected<std::string, std::string> transcribe(std::vector<float>, uint32_t) override {
    return std::string("三 百 个 世 界");
  }
  void refresh_hotwords() override {}
};

// The file transcription's engine record lives as long as the process and keeps the first
// recogniser it saw, so every test here loads this one.
asr::AsrEngineHandle shared_recogniser() {
  static const auto recogniser = std::make_shared<NumeralRecogniser>();
  return recogniser;
}

// Cancels the run when it reports that decoding has begun, as the user does.
class CancellingApp : public test::FakeApp {
 public:
  void emit(const std::string& event, const Json& payload) override {
    FakeApp::emit(event, payload);
    // The base class records the event first, so the decoding stage is still listed when the run
    // ends. The cancel is made from inside the run's own call to emit, which fixes its moment
    // without a second thread.
    if (payload.value("stage", "") == "正在解码音频...") cancel_media_transcribe();
  }
};

// Joins stage and percent in order of arrival, skipping other events. The percent is dumped as
// JSON, so a floating-point zero reads 0.0.
std::vector<std::string> stages(const test::FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) {
    if (e.event != "transcribe_progress") continue;
    out.push_back(e.payload["stage"].get<std::string>() + " " + e.payload["percent"].dump());
  }
  return out;
}

class FileTranscribeCommandTest : public ::testing::Test {
 protected:
  // The models and the token must be in the temporary home before a test calls the command. Tests
  // about signing in remove or replace the token afterwards.
  FileTranscribeCommandTest() {
    test::install_model_fixture(home.home(), test::kVadModelId);
    test::install_model_fixture(home.home(), test::kPuncModelId);
    // The loader hands back the shared recogniser, so no recognition model is installed or read.
    auto loaded = asr::init_asr_engine(model_cache::AsrModelType::ParaformerChinese, [](model_cache::AsrModelType) {
      return std::expected<asr::AsrEngineHandle, std::string>(shared_recogniser());
    });
    EXPECT_TRUE(loaded);
    test::write_plain_token(home);
  }

  std::string copy_fixture(const std::string& fixture, const std::string& name) {
    // The copy lets a test choose the name and extension the command sees. Overwriting is allowed
    // so that the same name can be copied again.
    const fs::path target = home.home() / name;
    fs::copy_file(test::media::media_fixture(fixture), target, fs::copy_options::overwrite_existing);
    return target.string();
  }

  test::TempHome home;
  test::LogCapture log{logging::Level::Debug};
  test::FakeApp app;
};

TEST_F(FileTranscribeCommandTest, AFileBecomesSegmentsAndFullTextWithEveryStage) {
  const std::string path = copy_fixture("bursts.flac", "talk.flac");
  auto result = transcribe_media_file_impl(app, path);
  ASSERT_TRUE(result) << result.error().debug();
  // The recording has two bursts of sound, one near the start and one about three seconds in, with
  // 300 ms of leeway for the detector's boundaries.
  ASSERT_EQ(result->segments.size(), 2u);
  EXPECT_LT(result->segments[0].start_ms, 300u);
  EXPECT_NEAR(static_cast<double>(result->segments[1].start_ms), 3000.0, 300.0);
  // The recogniser's spaces between the characters are gone and the punctuation step has added the
  // full stop.
  EXPECT_EQ(result->segments[0].text, "三百个世界。");
  EXPECT_EQ(result->full_text, "三百个世界。三百个世界。");
  // Recognition takes the span from 20 to 90 percent, shared equally by the segments: the second
  // of two starts at 20 + 70 / 2 = 55.
  EXPECT_EQ(stages(app), (std::vector<std::string>{
                             "正在分析媒体信息... 0.0", "正在解码音频... 0.0", "正在加载模型... 0.0",
                             "正在进行语音检测 (VAD)... 5.0", "正在转录 1/2 段... 20.0", "正在转录 2/2 段... 55.0",
                             "转录完成，正在处理... 90.0", "正在添加标点符号... 90.0", "转录完成 100.0"}));
  EXPECT_TRUE(log.contains("文件路径: " + path));
  EXPECT_TRUE(log.contains("探测到媒体时长: 5.0 秒"));
  EXPECT_TRUE(log.contains("解码完成，音频时长: 5.0 秒"));
  EXPECT_TRUE(log.contains("==================== 文件转录完成 ===================="));
  EXPECT_FALSE(log.contains("已应用智能数字转换"));
}

TEST_F(FileTranscribeCommandTest, NumeralsFollowTheirSwitchTheDictionaryAlwaysApplies) {
  const std::string path = copy_fixture("bursts.wav", "talk.wav");
  // The entry is written without spaces, although the recogniser puts one between the two
  // characters, so the replacement has to see the joined text.
  app.state().replace_dict.set(ReplaceDictConfig{{{"世界", "地球"}}, true});
  auto plain = transcribe_media_file_impl(app, path);
  ASSERT_TRUE(plain) << plain.error().debug();
  EXPECT_EQ(plain->full_text, "三百个地球。三百个地球。");
  EXPECT_EQ(plain->segments[1].text, "三百个地球。");

  // The dictionary stays switched on, so this run shows both changes in the same sentence, in the
  // segments as well as in the full text.
  app.state().convert_chinese_number.set(true);
  auto converted = transcribe_media_file_impl(app, path);
  ASSERT_TRUE(converted) << converted.error().debug();
  EXPECT_EQ(converted->full_text, "300个地球。300个地球。");
  EXPECT_EQ(converted->segments[0].text, "300个地球。");
  EXPECT_EQ(converted->segments[1].text, "300个地球。");
  EXPECT_TRUE(log.contains("已应用智能数字转换"));
}

TEST_F(FileTranscribeCommandTest, TheFileIsCheckedBeforeTheAccountAndNothingIsReportedBeforeBoth) {
  // The override lasts to the end of the test, so the successful run at the bottom happens under
  // it too.
  test::ApiBaseUrlOverride account_service{test::kUnreachableApiBase};
  fs::remove(home.data_dir() / "user_token.json");
  // The path is missing and the user is signed out at once; the answer 5010 shows which of the two
  // is checked first.
  auto missing = transcribe_media_file_impl(app, "/no/such.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 5010);
  EXPECT_EQ(missing.error().details, "/no/such.wav");

  const std::string path = copy_fixture("bursts.wav", "talk.wav");
  auto signed_out = transcribe_media_file_impl(app, path);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(),
            CommandError::make(1105, "error.auth.unauthorized", "未授权的请求，请先登录").with_details("请先登录"));
  EXPECT_TRUE(app.events().empty());

  test::write_plain_token(home, 1000);  // expired long ago
  EXPECT_EQ(transcribe_media_file_impl(app, path).error().details, "登录已过期，请重新登录");

  test::write_plain_token(home);
  // The token is valid again, so this refusal comes from the extension.
  test::write_text(home.home() / "notes.txt", "x");
  EXPECT_EQ(transcribe_media_file_impl(app, (home.home() / "notes.txt").string()).error().message,
            "不支持的文件格式: .txt");
  EXPECT_TRUE(app.events().empty());
  // An extension in capitals is accepted like its lower-case form.
  EXPECT_TRUE(transcribe_media_file_impl(app, copy_fixture("bursts.mp3", "Talk.MP3")));
}

TEST_F(FileTranscribeCommandTest, SilenceAndATooShortBurstHaveNoSpeech) {
  for (const char* fixture : {"silence.wav", "short_burst.wav"}) {
    auto result = transcribe_media_file_impl(app, copy_fixture(fixture, fixture));
    // The result is dereferenced only when the assertion fails, which is the case where it holds a
    // value.
    ASSERT_FALSE(result) << fixture << " " << to_json(*result).dump();
    EXPECT_EQ(result.error(), CommandError::make(4004, "error.transcribe.no_speech_detected", "未检测到语音内容"))
        << fixture;
  }
}

TEST_F(FileTranscribeCommandTest, ACancelDuringDecodingEndsTheRunThereAndTheNextRunCompletes) {
  CancellingApp cancelling;
  const std::string path = copy_fixture("bursts.wav", "talk.wav");
  auto cancelled = transcribe_media_file_impl(cancelling, path);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), CommandError::unknown("转录已取消"));
  // Decoding being the last stage reported shows that the run stopped before the model loading
  // stage.
  EXPECT_EQ(stages(cancelling).back(), "正在解码音频... 0.0");
  EXPECT_TRUE(log.contains("用户请求取消转录"));
  EXPECT_TRUE(log.contains("转录任务已被用户取消（解码中）"));
  // A cancel also makes decoding stop early, but it must not be logged as a decoding failure.
  EXPECT_FALSE(log.contains("媒体解码失败"));

  // A cancel while nothing runs is forgotten when the next run starts.
  cancel_media_transcribe();
  EXPECT_TRUE(transcribe_media_file_impl(app, path));
}

TEST_F(FileTranscribeCommandTest, AnUndecodableFileIsADecodingFailure) {
  // The extension passes the format check, so the contents, 2048 equal bytes, are first found
  // unusable when the file is opened as media.
  test::write_text(home.home() / "broken.mkv", std::string(2048, '\x42'));
  auto result = transcribe_media_file_impl(app, (home.home() / "broken.mkv").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 4001);
  // The suffix tells that the fallback through the system's tools was tried as well, after the
  // first decoder had failed.
  EXPECT_TRUE(result.error().details->ends_with(" (系统工具修复也失败)")) << *result.error().details;
  // A failed duration probe is logged once and does not end the run, which is why the decoding
  // stage still appears below.
  EXPECT_EQ(log.count_containing("媒体时长探测失败，将在解码阶段启用守卫并继续: "), 1u);
  // The text stops before the memory budget's value, which the test leaves open.
  EXPECT_EQ(log.count_containing("媒体解码失败: file_path=" + (home.home() / "broken.mkv").string() +
                                 " probed_duration_secs=None decode_memory_budget_bytes="),
            1u);
  EXPECT_EQ(stages(app), (std::vector<std::string>{"正在分析媒体信息... 0.0", "正在解码音频... 0.0"}));
}

TEST(TranscribeErrorMappingTest, NoSpeechCancelAndEverythingElse) {
  const CommandError no_speech = CommandError::make(4004, "error.transcribe.no_speech_detected", "未检测到语音内容");
  EXPECT_EQ(transcribe_error_to_command_error("未检测到语音内容"), no_speech);
  EXPECT_EQ(transcribe_error_to_command_error("未检测到有效语音内容"), no_speech);
  EXPECT_EQ(transcribe_error_to_command_error("转录已取消"), CommandError::unknown("转录已取消"));
  // The texts are compared whole: with a full stop added, the cancel message is treated as an
  // ordinary processing failure.
  EXPECT_EQ(transcribe_error_to_command_error("转录已取消。"), CommandError::process_failed("转录已取消。"));
  EXPECT_EQ(transcribe_error_to_command_error("boom"), CommandError::process_failed("boom"));
}

TEST(MediaCommandsTest, TheCommandsAnswerThroughTheDispatcher) {
  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher(app);
  register_commands(dispatcher);
  auto formats = dispatcher.call("get_supported_media_formats");
  EXPECT_TRUE(formats.ok);
  EXPECT_EQ(formats.json, R"(["wav","mp3","flac","aac","m4a","ogg","mp4","mkv","webm","mov"])");
  auto cancel = dispatcher.call("cancel_media_transcribe");
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.json, "null");
  // The flag is shared by the whole process and is raised even though nothing is running. The next
  // call still reports the missing file and not a cancellation.
  EXPECT_TRUE(transcribe_cancel_flag.load());
  auto missing = dispatcher.call("transcribe_media_file", R"({"filePath":"/no/such.wav"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            R"({"code":5010,"errorKey":"error.file.not_found","message":"文件不存在","details":"/no/such.wav"})");
  // Without filePath the call is answered with a failure.
  EXPECT_FALSE(dispatcher.call("transcribe_media_file", "{}").ok);
}

}  // namespace
}  // namespace quorin::transcribe::media
