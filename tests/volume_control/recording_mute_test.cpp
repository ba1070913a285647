/*
 * Checks how the system output is muted for a recording and put back afterwards, using a fake
 * output device. Two flags that outlive each call carry the decision from start to stop: the start
 * notes the state it found and sets muted_by_app only if it did the muting, and the stop touches
 * the device only when that flag is set. Other tests cover the error texts and a worker that
 * throws.
 */
#include "volume_control/recording_mute.h"

#include <gtest/gtest.h>

#include "platform/audio/fake_output_mute.h"
#include "support/test_env.h"

namespace quorin::volume_control {
namespace {

using platform::audio::FakeOutputMute;
using Strings = std::vector<std::string>;

class RecordingMuteTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_flags(); }
  void TearDown() override { reset_flags(); }
  // The flags are shared by all tests in the process, so they are cleared both before and after
  // each one.
  static void reset_flags() {
    mute_flags().saved_mute_state = false;
    mute_flags().muted_by_app = false;
  }

  FakeOutputMute output_;
  test::LogCapture log_;
};

TEST_F(RecordingMuteTest, MutesAtTheStartAndUnmutesAtTheStop) {
  ASSERT_TRUE(mute_system_output_in_thread(output_));
  EXPECT_TRUE(output_.muted());
  EXPECT_TRUE(mute_flags().muted_by_app);
  EXPECT_FALSE(mute_flags().saved_mute_state);

  ASSERT_TRUE(undo_recording_mute(output_));
  EXPECT_FALSE(output_.muted());
  EXPECT_FALSE(mute_flags().muted_by_app);
  EXPECT_EQ(log_.messages(), (Strings{"录音开始，已静音系统声音", "录音结束，已恢复系统音量状态: 正常"}));
  for (const auto& line : log_.lines()) EXPECT_EQ(line.target, "quorin_lib::volume_control::volume_control_windows");
}

TEST_F(RecordingMuteTest, AnOutputAlreadyMutedIsLeftAlone) {
  output_.set_device_muted(true);
  ASSERT_TRUE(mute_system_output_in_thread(output_));
  EXPECT_TRUE(mute_flags().saved_mute_state);
  EXPECT_FALSE(mute_flags().muted_by_app);

  ASSERT_TRUE(undo_recording_mute(output_));
  EXPECT_TRUE(output_.muted());
  EXPECT_EQ(output_.calls(), (Strings{"open", "is_muted"}));  // the stop makes no call
  EXPECT_EQ(log_.messages(), Strings{"系统已处于静音状态，跳过静音操作"});
}

// The second start finds the output muted by the first. If it saved that state, the stop would
// restore "muted" and leave the user without sound; saved_mute_state must stay false.
TEST_F(RecordingMuteTest, ASecondStartKeepsTheStateFromBeforeTheFirst) {
  ASSERT_TRUE(mute_system_output_in_thread(output_));
  ASSERT_TRUE(mute_system_output_in_thread(output_));
  EXPECT_FALSE(mute_flags().saved_mute_state);

  ASSERT_TRUE(undo_recording_mute(output_));
  EXPECT_FALSE(output_.muted());
  EXPECT_TRUE(log_.contains("录音结束，已恢复系统音量状态: 正常"));
}

// If the state cannot be read, the start mutes anyway and saves false, so the stop will unmute.
TEST_F(RecordingMuteTest, AnUnreadableStateCountsAsNotMuted) {
  output_.fail("is_muted", "no reply");
  ASSERT_TRUE(mute_system_output_in_thread(output_));
  EXPECT_TRUE(output_.muted());
  EXPECT_FALSE(mute_flags().saved_mute_state);
  EXPECT_TRUE(mute_flags().muted_by_app);
}

TEST_F(RecordingMuteTest, FailuresAreErrorTextsAndAFailedMuteRestoresNothing) {
  const struct {
    const char* operation;
    const char* error;
    const char* expected;
  } cases[] = {
      {"open", platform::audio::kNoMasterSession, "无法获取 master 音频会话"},
      {"open", platform::audio::kNoVolumeEndpoint, "无法获取音量控制端点"},
      {"set_muted", "Access denied", "静音失败: Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case has its own device, but the flags are shared and need a reset.
    reset_flags();
    FakeOutputMute output;
    output.fail(c.operation, c.error);
    auto muted = mute_system_output_in_thread(output);
    ASSERT_FALSE(muted);
    EXPECT_EQ(muted.error(), c.expected);
    EXPECT_FALSE(mute_flags().muted_by_app);
    // Counted after the failed mute, so an equal count later shows that the undo made no call.
    const auto calls = output.calls().size();
    EXPECT_TRUE(undo_recording_mute(output));
    EXPECT_EQ(output.calls().size(), calls);
  }
}

// The flag is cleared even though the restore fails. The second undo therefore succeeds without
// touching the device, which would still refuse.
TEST_F(RecordingMuteTest, AFailedRestoreIsNotTriedAgain) {
  ASSERT_TRUE(mute_system_output_in_thread(output_));
  output_.fail("set_muted", "Access denied");

  auto restored = undo_recording_mute(output_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "恢复静音状态失败: Access denied");
  EXPECT_FALSE(mute_flags().muted_by_app);
  EXPECT_TRUE(undo_recording_mute(output_));
}

// Works without an earlier mute, since this function follows its argument and not the flags.
TEST_F(RecordingMuteTest, RestoreSetsTheGivenState) {
  ASSERT_TRUE(restore_system_output_in_thread(output_, true));
  EXPECT_TRUE(output_.muted());
  ASSERT_TRUE(restore_system_output_in_thread(output_, false));
  EXPECT_FALSE(output_.muted());
  EXPECT_EQ(log_.messages(), (Strings{"录音结束，已恢复系统音量状态: 静音", "录音结束，已恢复系统音量状态: 正常"}));
}

// An exception that left a std::thread would end the process, so it has to come back as an error
// value.
TEST_F(RecordingMuteTest, AThreadThatThrowsIsReportedAsCrashed) {
  output_.throw_on_open(true);
  auto muted = mute_system_output_in_thread(output_);
  ASSERT_FALSE(muted);
  EXPECT_EQ(muted.error(), "音量控制线程崩溃");
  auto restored = restore_system_output_in_thread(output_, false);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "音量控制线程崩溃");
}

}  // namespace
}  // namespace quorin::volume_control
