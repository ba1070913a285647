/*
 * Drives recording start, stop and toggle against fake devices, and checks what each leaves behind
 * in the state, the output's mute, the capsule window and the events. A start mutes the output and
 * shows the capsule if the saved settings ask for it; a stop undoes both and hands samples, rate
 * and template id to a sink. The settings are read from the temporary home, so each test creates
 * that home before it saves the switches. The last case takes the same path through the registered
 * commands.
 */
#include "recording/recording_state.h"

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "recording/recording_commands.h"
#include "settings/ui_settings.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::recording {
namespace {

// The stopped recordings, kept instead of queued.
struct Jobs {
  struct Queued {
    std::vector<float> samples;
    uint32_t rate;
    std::optional<std::string> template_id;
  };
  std::vector<Queued> queued;

  // The sink captures this, so the Jobs object must outlive every use of it. Samples and id are
  // moved in, not copied.
  RecordingSink sink() {
    return [this](AppHandle&, std::vector<float> s, uint32_t r, std::optional<std::string> t) {
      queued.push_back({std::move(s), r, std::move(t)});
    };
  }
};

const std::vector<std::string> kMuteCalls = {"open", "is_muted", "set_muted true"};
// The fake's calls add up over a test, so this list begins with the muting calls. Undoing opens
// the output again before it clears the mute.
const std::vector<std::string> kMuteAndUndoCalls = {"open", "is_muted", "set_muted true", "open", "set_muted false"};

void save_switches(bool floating_ball, bool mute) {
  // Loading first keeps the other settings as they are; only the two switches change.
  settings::UiSettings s = settings::load_ui_settings();
  s.floating_ball_enabled = floating_ball;
  s.mute_on_recording = mute;
  ASSERT_TRUE(settings::save_ui_settings(s));
}

TEST(CapsulePositionTest, CentredAboveTheBottomInLogicalPixels) {
  // The pixel size is divided by the scale before the capsule is placed. The results fit a width
  // of 110 and a top edge 76 above the bottom: at scale 1.5 the screen is 1280 by 720, so x is
  // (1280 - 110) / 2 = 585 and y is 720 - 76 = 644.
  const std::tuple<MonitorInfo, double, double> cases[] = {
      {{1920, 1080, 1.0}, 905.0, 1004.0},
      {{1920, 1080, 1.5}, 585.0, 644.0},
      {{3840, 2160, 2.0}, 905.0, 1004.0},
  };
  for (const auto& [monitor, x, y] : cases) {
    const auto [px, py] = capsule_position(monitor);
    EXPECT_DOUBLE_EQ(px, x);
    EXPECT_DOUBLE_EQ(py, y);
  }
}

TEST(RecordingStateTest, StartAndStopCarryOneRecordingToTheQueue) {
  test::TempHome home;
  test::LogCapture log;
  save_switches(true, true);
  test::FakeApp app;
  app.state().asr_engine_status.set(AsrEngineStatus::ready());
  auto capsule = app.add_window(kCapsuleLabel);
  app.set_primary_monitor(std::optional<MonitorInfo>(MonitorInfo{1920, 1080, 1.0}));
  test::FakeDevices& fake = app.fake_devices();
  Jobs jobs;
  // The template id and the pressed gate are set beforehand, so the checks after the stop prove
  // that it clears them.
  app.state().active_template_id.set(std::string("t1"));
  app.state().hotkey_gate->pressed = true;

  ASSERT_TRUE(start_recording_internal(app));
  EXPECT_TRUE(app.state().is_recording.get());
  EXPECT_EQ(fake.output->calls(), kMuteCalls);
  EXPECT_TRUE(fake.output->muted());
  EXPECT_EQ(capsule->calls(), (std::vector<std::string>{"show", "set_position(905.0,1004.0)"}));
  // At the queued rate of 16000 this block is a tenth of a second; all 1600 samples must arrive in
  // the job.
  const std::vector<float> block(1600, 0.25f);
  fake.microphone->deliver(std::span<const float>(block));

  ASSERT_TRUE(stop_recording_internal(app, jobs.sink()));
  EXPECT_FALSE(app.state().is_recording.get());
  EXPECT_FALSE(app.state().hotkey_gate->pressed.load());
  EXPECT_EQ(fake.output->calls(), kMuteAndUndoCalls);
  EXPECT_FALSE(fake.output->muted());
  ASSERT_EQ(jobs.queued.size(), 1u);
  EXPECT_EQ(jobs.queued[0].samples.size(), 1600u);
  EXPECT_EQ(jobs.queued[0].rate, 16000u);
  EXPECT_EQ(jobs.queued[0].template_id, std::optional<std::string>("t1"));
  // The id went into the job and is cleared here, so the next recording does not inherit the
  // template.
  EXPECT_FALSE(app.state().active_template_id.get().has_value());
  EXPECT_EQ(capsule->calls().back(), "hide");
  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(), R"({"isRecording":true})");
  EXPECT_EQ(events[1].payload.dump(), R"({"isRecording":false})");
  EXPECT_TRUE(log.contains("悬浮球已显示"));
  EXPECT_TRUE(log.contains("悬浮球已隐藏"));
}

TEST(RecordingStateTest, StopWithoutARecordingResetsAndQueuesNothing) {
  test::TempHome home;
  test::LogCapture log;
  test::FakeApp app;
  app.state().asr_engine_status.set(AsrEngineStatus::ready());
  Jobs jobs;
  auto done = stop_recording_internal(app, jobs.sink());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "没有正在进行的录音");
  EXPECT_TRUE(log.contains("停止录音后提取音频失败: 没有正在进行的录音"));
  ASSERT_EQ(app.events().size(), 1u);
  // Even a failed stop sends the idle state, so a page that still shows a recording can correct
  // itself.
  EXPECT_EQ(app.events()[0].payload.dump(), R"({"isRecording":false})");
  EXPECT_TRUE(jobs.queued.empty());
}

TEST(RecordingStateTest, AStopWithNoAudioIsAnEmptyRecording) {
  test::TempHome home;
  test::FakeApp app;
  app.state().asr_engine_status.set(AsrEngineStatus::ready());
  Jobs jobs;
  ASSERT_TRUE(start_recording_internal(app));
  auto done = stop_recording_internal(app, jobs.sink());
  ASSERT_FALSE(done);
  // The error differs from that of a stop without a recording: here the stream ran but delivered
  // no samples.
  EXPECT_EQ(done.error(), "录音数据为空");
  EXPECT_TRUE(jobs.queued.empty());
}

TEST(RecordingStateTest, AFailedStartGivesTheOutputBackAndStaysIdle) {
  test::TempHome home;
  save_switches(false, true);
  test::FakeApp app;
  app.state().asr_engine_status.set(AsrEngineStatus::ready());
  auto capsule = app.add_window(kCapsuleLabel);
  test::FakeDevices& fake = app.fake_devices();
  // The start fails at the missing microphone, after the output has already been muted. Without
  // the undo, the user's sound would stay off although nothing is being recorded.
  fake.microphone->set_device_present(false);
  ASSERT_FALSE(start_recording_internal(app));
  EXPECT_EQ(fake.output->calls(), kMuteAndUndoCalls);
  EXPECT_FALSE(fake.output->muted());
  EXPECT_FALSE(app.state().is_recording.get());
  // No event is sent, because the state never changed to recording.
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(capsule->calls().empty());
}

TEST(RecordingStateTest, NoMonitorLeavesTheCapsuleWhereItIs) {
  test::TempHome home;
  test::LogCapture log;
  save_switches(true, false);
  test::FakeApp app;
  app.state().asr_engine_status.set(AsrEngineStatus::ready());
  auto capsule = app.add_window(kCapsuleLabel);
  Jobs jobs;
  ASSERT_TRUE(toggle_recording_internal(app, jobs.sink()));
  // Without a monitor the capsule is still shown, just with no set_position call; a missing
  // position is no reason to refuse the recording.
  EXPECT_EQ(capsule->calls(), std::vector<std::string>{"show"});
  EXPECT_TRUE(log.contains("无法获取主显示器信息，悬浮球使用默认位置"));
  EXPECT_TRUE(log.contains("切换录音状态: 空闲 -> 开始"));
  // With the mute switch off, the output is not even opened.
  EXPECT_TRUE(app.fake_devices().output->calls().empty());
  (void)toggle_recording_internal(app, jobs.sink());
  // The stop returns an error, as no audio was delivered, so its result is dropped and only the
  // logged transition matters.
  EXPECT_TRUE(log.contains("切换录音状态: 录音中 -> 停止"));
}

// The commands of the pages record from the handle's microphone and mute the handle's output.
TEST(RecordingCommandsTest, RecordThroughTheDevicesOfTheHandle) {
  test::TempHome home;
  save_switches(false, true);
  test::FakeApp app;
  app.state().asr_engine_status.set(AsrEngineStatus::ready());
  Dispatcher dispatcher(app);
  register_commands(dispatcher);
  test::FakeDevices& fake = app.fake_devices();

  ASSERT_TRUE(dispatcher.call("start_recording").ok);
  EXPECT_EQ(fake.microphone->open_streams(), 1u);
  EXPECT_TRUE(fake.output->muted());
  // The command answers with JSON text, hence the string "true".
  EXPECT_EQ(dispatcher.call("get_recording_state").json, "true");

  // Nothing was said, so no job is queued.
  const auto stopped = dispatcher.call("stop_recording");
  EXPECT_FALSE(stopped.ok);
  EXPECT_NE(stopped.json.find("录音数据为空"), std::string::npos) << stopped.json;
  // The failed stop must still close the stream and undo the mute, or the microphone would stay in
  // use.
  EXPECT_EQ(fake.microphone->open_streams(), 0u);
  EXPECT_EQ(fake.output->calls(), kMuteAndUndoCalls);
  EXPECT_FALSE(fake.output->muted());
}

}  // namespace
}  // namespace quorin::recording
