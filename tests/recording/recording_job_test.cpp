#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_key_simulator.h"
#include "recording/recording_job.h"
#include "support/fake_app.h"
#include "support/test_env.h"
#include "text_output/output_service.h"

namespace quorin::recording {
namespace {

// Steps that record what the job asked of them.
struct StepLog {
  std::expected<transcribe::TranscribeResult, std::string> recognised = transcribe::TranscribeResult{};
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> usage;
  std::vector<std::string> optimized;
  std::expected<std::string, std::string> optimize_answer = std::string("AI 文本");
  std::vector<std::string> outputs;

  JobSteps steps() {
    return JobSteps{
        [this](AppHandle&, std::vector<float>, uint32_t) { return recognised; },
        [this](AppHandle&, uint32_t s, uint32_t c, uint32_t r) -> std::expected<void, std::string> {
          usage.emplace_back(s, c, r);
          return std::unexpected(std::string("磁盘已满"));
        },
        [this](AppHandle&, const std::string& id, const std::string&) {
          optimized.push_back(id);
          return optimize_answer;
        },
        [this](AppHandle&, const std::string& text) -> std::expected<void, std::string> {
          outputs.push_back(text);
          return {};
        },
    };
  }
};

TEST(RecordingJobTest, DurationCountsCodePoints) {
  const std::pair<std::string, double> cases[] = {
      {"abcdefghijklmn", 4.0}, {"你好世界今天好", 2.0}, {"abc", 0.0}, {"", 0.0}};
  for (const auto& [text, duration] : cases) {
    test::FakeApp app;
    StepLog steps;
    steps.recognised = transcribe::TranscribeResult{text, 3};
    ASSERT_TRUE(process_recording(RecordingJob{&app, {0.1f}, 16000, std::nullopt}, steps.steps()));
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].event, "transcribe-result");
    EXPECT_EQ(app.events()[0].payload.dump(),
              Json({{"text", text}, {"rawText", text}, {"duration", duration}}).dump());
    ASSERT_EQ(steps.usage.size(), 1u);
    EXPECT_EQ(std::get<0>(steps.usage[0]), static_cast<uint32_t>(duration));
    EXPECT_EQ(std::get<2>(steps.usage[0]), 3u);
    EXPECT_EQ(steps.outputs, std::vector<std::string>{text});
  }
  EXPECT_EQ(speaking_seconds(100000000000ull), 4294967295u);
}

TEST(RecordingJobTest, ARecognitionErrorEndsTheJobBeforeAnythingElse) {
  test::FakeApp app;
  StepLog steps;
  steps.recognised = std::unexpected(std::string("未检测到语音内容"));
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
  clipboard.set_content(std::string("OLD"));
  platform::clipboard::FakeClipboard primary;
  platform::input::FakeKeyboard keyboard;
  text_output::OutputService service(clipboard, primary, keyboard.factory(), [](std::chrono::milliseconds) {});
  StepLog steps;
  steps.recognised = transcribe::TranscribeResult{"", 0};
  JobSteps job_steps = steps.steps();
  job_steps.output = [&](AppHandle& a, const std::string& text) { return service.output_text(a, text); };
  ASSERT_TRUE(process_recording(RecordingJob{&app, {0.1f}, 16000, std::nullopt}, job_steps));
  EXPECT_TRUE(clipboard.calls().empty());
  EXPECT_TRUE(keyboard.events().empty());
  EXPECT_TRUE(log.contains("文本输出成功"));
  EXPECT_TRUE(log.contains("[录音] 纯转录模式，不进行 AI 处理"));
}

// The job's own output step pastes into the focused window through the handle's clipboard and
// keyboard, and gives the clipboard back.
TEST(RecordingJobTest, TheOutputStepPastesThroughTheDevicesOfTheHandle) {
  test::TempHome home;
  test::FakeApp app;
  test::FakeDevices& fake = app.fake_devices();
  fake.clipboard->set_content(std::string("OLD"));

  ASSERT_TRUE(default_job_steps().output(app, "你好"));

  EXPECT_EQ(fake.keyboard.events(),
            (std::vector<std::string>{"create", "press Control", "click v", "release Control", "drop"}));
  const auto calls = fake.clipboard->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "write_text 你好"), calls.end());
  EXPECT_EQ(fake.clipboard->content(), platform::clipboard::FakeClipboard::Content(std::string("OLD")));
}

}  // namespace
}  // namespace quorin::recording
