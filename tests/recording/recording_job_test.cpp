/*
 * Runs process_recording with its four steps (recognise, record usage, optimise with a template,
 * output) replaced by callbacks that keep what they were given. The transcript is published
 * unchanged in a transcribe-result event, rewritten by the template step if the job names a
 * template, and passed to the output; the usage is recorded after that. A recognition or output
 * error reaches the caller, whereas a failed template step falls back to the transcript and a
 * failed usage write is only logged. Later cases put the real output service or a default step in
 * place of a callback.
 */
#include "recording/recording_job.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_key_simulator.h"
#include "support/fake_app.h"
#include "support/test_env.h"
#include "text_output/output_service.h"
#include "usage_stats/usage_stats.h"

namespace quorin::recording {
namespace {

// Steps that record what the job asked of them.
struct StepLog {
  std::expected<transcribe::TranscribeResult, std::string> recognised = transcribe::TranscribeResult{};
  // Seconds, characters and corrections of each call, in that order.
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> usage;
  std::vector<std::string> optimized;
  std::expected<std::string, std::string> optimize_answer = std::string("AI 文本");
  std::vector<std::string> outputs;
  // A default-constructed expected<void> is a success, so the output works unless a test says
  // otherwise.
  std::expected<void, std::string> output_answer;
  bool output_throws = false;
  // The steps in the order they ran.
  std::vector<std::string> order;

  // The callbacks capture this, so the log must stay in place for as long as the returned steps
  // are used.
  JobSteps steps() {
    return JobSteps{
        [this](AppHandle&, std::vector<float>, uint32_t) { return recognised; },
        [this](AppHandle&, uint32_t s, uint32_t c, uint32_t r) -> std::expected<void, std::string> {
          usage.emplace_back(s, c, r);
          order.emplace_back("usage");
          // This step fails on every call, so each successful job that uses it also shows that a
          // lost usage write does not fail the job.
          return std::unexpected(std::string("磁盘已满"));
        },
        [this](AppHandle&, const std::string& id, const std::string&) {
          optimized.push_back(id);
          return optimize_answer;
        },
        [this](AppHandle&, const std::string& text) -> std::expected<void, std::string> {
          outputs.push_back(text);
          order.emplace_back("output");
          // Thrown after the call has been noted, so order still shows that the output was tried.
          if (output_throws) throw std::runtime_error("X 服务器已断开");
          return output_answer;
        },
    };
  }
};

TEST(RecordingJobTest, DurationCountsCodePoints) {
  // The durations fit 3.5 characters per second, rounded down: 14 letters give 4, 7 Chinese
  // characters give 2 and 3 letters give 0. Counting the 21 UTF-8 bytes of the Chinese text would
  // give 6.
  const std::pair<std::string, double> cases[] = {
      {"abcdefghijklmn", 4.0}, {"你好世界今天好", 2.0}, {"abc", 0.0}, {"", 0.0}};
  for (const auto& [text, duration] : cases) {
    test::FakeApp app;
    StepLog steps;
    steps.recognised = transcribe::TranscribeResult{text, 3};
    ASSERT_TRUE(process_recording(RecordingJob{&app, {0.1f}, 16000, std::nullopt}, steps.steps()));
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].event, "transcribe-result");
    // Comparing the dumped text pins the payload as it is serialised, not just its values.
    EXPECT_EQ(app.events()[0].payload.dump(), Json({{"text", text}, {"rawText", text}, {"duration", duration}}).dump());
    ASSERT_EQ(steps.usage.size(), 1u);
    EXPECT_EQ(std::get<0>(steps.usage[0]), static_cast<uint32_t>(duration));
    EXPECT_EQ(std::get<2>(steps.usage[0]), 3u);
    // An empty transcript is handed to the output step like any other; skipping it is left to the
    // output service.
    EXPECT_EQ(steps.outputs, std::vector<std::string>{text});
  }
  // A count whose seconds exceed 32 bits is held at the largest uint32_t instead of wrapping
  // round.
  EXPECT_EQ(speaking_seconds(100000000000ull), 4294967295u);
}

TEST(RecordingJobTest, ARecognitionErrorEndsTheJobBeforeAnythingElse) {
  test::FakeApp app;
  StepLog steps;
  steps.recognised = std::unexpected(std::string("未检测到语音内容"));
  // The job names a template, so the optimise step would be called if the job went on after the
  // error.
  auto done = process_recording(RecordingJob{&app, {0.1f}, 16000, std::string("t1")}, steps.steps());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "未检测到语音内容");
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(steps.usage.empty());
  EXPECT_TRUE(steps.optimized.empty());
  EXPECT_TRUE(steps.outputs.empty());
}

TEST(RecordingJobTest, TheTemplateStepRewritesOrKeepsTheTranscript) {
  for (bool ai_ok : {true, false}) {
    test::LogCapture log;
    test::FakeApp app;
    StepLog steps;
    steps.recognised = transcribe::TranscribeResult{"原文", 0};
    if (!ai_ok) steps.optimize_answer = std::unexpected(std::string("AI优化超时"));
    ASSERT_TRUE(process_recording(RecordingJob{&app, {0.1f}, 16000, std::string("t1")}, steps.steps()));
    EXPECT_EQ(steps.optimized, std::vector<std::string>{"t1"});
    // A failed AI step costs the rewrite but not the dictation: the output then gets the
    // transcript itself.
    EXPECT_EQ(steps.outputs, std::vector<std::string>{ai_ok ? "AI 文本" : "原文"});
    // The result event carries the transcript before the AI step.
    EXPECT_EQ(app.events()[0].payload["text"], "原文");
    EXPECT_TRUE(log.contains(ai_ok ? "[录音] AI 优化成功" : "[录音] AI 优化失败: AI优化超时，使用原文"));
    EXPECT_TRUE(log.contains("更新使用统计失败: 磁盘已满"));
  }
}

TEST(RecordingJobTest, AnEmptyTranscriptTouchesNoClipboardAndStillSucceeds) {
  test::LogCapture log;
  test::FakeApp app;
  platform::clipboard::FakeClipboard clipboard;
  // Seeding the content does not enter calls(), which is why the clipboard can be expected to show
  // no calls at all below.
  clipboard.set_content(std::string("OLD"));
  platform::clipboard::FakeClipboard primary;
  platform::input::FakeKeyboard keyboard;
  // The wait function does nothing, so the service's pauses take no time here.
  text_output::OutputService service(clipboard, primary, keyboard.factory(), [](std::chrono::milliseconds) {});
  StepLog steps;
  steps.recognised = transcribe::TranscribeResult{"", 0};
  JobSteps job_steps = steps.steps();
  // Only the output step is real; it has to report success for the empty text without reaching for
  // the clipboard or the keyboard.
  job_steps.output = [&](AppHandle& a, const std::string& text) { return service.output_text(a, text); };
  ASSERT_TRUE(process_recording(RecordingJob{&app, {0.1f}, 16000, std::nullopt}, job_steps));
  EXPECT_TRUE(clipboard.calls().empty());
  EXPECT_TRUE(keyboard.events().empty());
  EXPECT_TRUE(log.contains("文本输出成功"));
  EXPECT_TRUE(log.contains("[录音] 纯转录模式，不进行 AI 处理"));
}

// The statistics are written once the text is out, so the paste never waits for the disk, and
// a dictation counts whether its output worked, failed or threw.
TEST(RecordingJobTest, UsageIsRecordedAfterTheOutputWhateverItsOutcome) {
  enum class Outcome { Delivered, Failed, Threw };
  for (Outcome outcome : {Outcome::Delivered, Outcome::Failed, Outcome::Threw}) {
    test::LogCapture log;
    test::FakeApp app;
    StepLog steps;
    steps.recognised = transcribe::TranscribeResult{"你好世界", 1};
    if (outcome == Outcome::Failed) steps.output_answer = std::unexpected(std::string("写入剪贴板失败: 无所有者"));
    steps.output_throws = outcome == Outcome::Threw;
    // Run through a lambda because the throwing outcome leaves no result to look at, while the
    // other two do.
    const auto run = [&] { return process_recording(RecordingJob{&app, {0.1f}, 16000, std::nullopt}, steps.steps()); };
    if (outcome == Outcome::Threw) {
      // The exception passes through process_recording to its caller, yet the checks below still
      // find the usage recorded.
      EXPECT_THROW(run(), std::runtime_error);
    } else {
      const auto done = run();
      EXPECT_EQ(done.has_value(), outcome == Outcome::Delivered);
      EXPECT_EQ(log.contains("文本输出失败: 写入剪贴板失败: 无所有者"), outcome == Outcome::Failed);
    }
    EXPECT_EQ(steps.order, (std::vector<std::string>{"output", "usage"})) << static_cast<int>(outcome);
    ASSERT_EQ(steps.usage.size(), 1u);
    // Four characters at the rate above are 1.14 seconds, recorded as 1, followed by the 4
    // characters and the 1 correction.
    EXPECT_EQ(steps.usage[0], std::make_tuple(1u, 4u, 1u));
  }
}

// The real statistics step: the file is not touched before the text is out, and it holds the
// dictation afterwards, also when the output failed.
TEST(RecordingJobTest, TheUsageFileIsSavedOnceTheOutputIsDone) {
  test::TempHome home;
  test::FakeApp app;
  StepLog steps;
  steps.recognised = transcribe::TranscribeResult{"你好世界", 2};
  JobSteps job_steps = steps.steps();
  // Recognition stays a callback; only the usage step is the default one, which writes the file.
  job_steps.record_usage = default_job_steps().record_usage;
  const auto path = app_data_path(usage_stats::kFileName);
  ASSERT_TRUE(path);
  // Starts as true so that the test also fails if the output step is never called.
  bool file_at_output = true;
  job_steps.output = [&](AppHandle&, const std::string&) -> std::expected<void, std::string> {
    file_at_output = std::filesystem::exists(*path);
    return std::unexpected(std::string("写入剪贴板失败"));
  };
  EXPECT_FALSE(process_recording(RecordingJob{&app, {0.1f}, 16000, std::nullopt}, job_steps));
  EXPECT_FALSE(file_at_output);
  const usage_stats::UsageStats saved = usage_stats::load_usage_stats(*path);
  // The four Chinese characters count as 4, not as their 12 UTF-8 bytes.
  EXPECT_EQ(saved.totals.total_chars, 4u);
  EXPECT_EQ(saved.today.corrections, 2u);
}

// The job's own output step pastes into the focused window through the handle's clipboard and
// keyboard, and gives the clipboard back.
TEST(RecordingJobTest, TheOutputStepPastesThroughTheDevicesOfTheHandle) {
  test::TempHome home;
  test::FakeApp app;
  test::FakeDevices& fake = app.fake_devices();
  fake.clipboard->set_content(std::string("OLD"));

  ASSERT_TRUE(default_job_steps().output(app, "你好"));

  // The keyboard is created for this paste and dropped after it. Control must be released after
  // the click, or it would stay held down for whatever the user types next.
  EXPECT_EQ(fake.keyboard.events(),
            (std::vector<std::string>{"create", "press Control", "click v", "release Control", "drop"}));
  // Only the write of the text is looked for, which leaves the other clipboard calls of a paste
  // open.
  const auto calls = fake.clipboard->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "write_text 你好"), calls.end());
  EXPECT_EQ(fake.clipboard->content(), platform::clipboard::FakeClipboard::Content(std::string("OLD")));
}

}  // namespace
}  // namespace quorin::recording
