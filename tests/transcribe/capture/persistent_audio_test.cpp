/*
 * Tests a stream that stays open between recordings and is held in one process-wide slot. Init
 * fills the slot, start clears the buffer and turns collection on, stop turns it off and returns
 * the samples, and close empties the slot. Blocks that arrive while collection is off are dropped.
 * Since the slot outlives a single test, the fixture closes it on both sides, and tests that check
 * exact log lines create their log capture at the point from which lines should count.
 */
#include "transcribe/capture/persistent_audio.h"

#include <gtest/gtest.h>

#include "platform/audio/fake_audio_input.h"
#include "support/test_env.h"
#include "transcribe/start_failures.h"

namespace quorin::transcribe::capture {
namespace {

using platform::audio::FakeAudioHost;
using platform::audio::InputConfig;
using platform::audio::SampleFormat;

void deliver(FakeAudioHost& host, std::vector<float> block) { host.deliver(std::span<const float>(block)); }

// The slot is process-wide: every test leaves it empty.
class PersistentAudioTest : public ::testing::Test {
 protected:
  // Closing an empty slot does nothing and logs nothing, so this is harmless when no stream is
  // left over.
  void SetUp() override {
    close_persistent_audio();
    host.set_config(InputConfig{16000, 1, SampleFormat::F32});
  }
  // Runs before the fixture's host is destroyed, so the slot never keeps a stream whose host is
  // gone.
  void TearDown() override { close_persistent_audio(); }

  FakeAudioHost host;
};

TEST_F(PersistentAudioTest, EmptySlotRefusesCollection) {
  quorin::test::LogCapture log;
  EXPECT_FALSE(is_persistent_audio_running());
  EXPECT_EQ(start_persistent_collecting().error(), "常驻音频流未初始化");
  EXPECT_EQ(stop_persistent_collecting().error(), "常驻音频流未初始化");
  // A close without a stream must stay silent, as the empty log below shows.
  close_persistent_audio();
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PersistentAudioTest, InitOpensOneStreamAndLogsIt) {
  quorin::test::LogCapture log;
  ASSERT_TRUE(init_persistent_audio(host));
  EXPECT_TRUE(is_persistent_audio_running());
  EXPECT_EQ(host.open_streams(), 1u);
  auto lines = log.lines();
  // The lines nest: the outer target announces the start, the stream's own target reports rate and
  // channels, and the outer one confirms.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].target, "quorin_lib::transcribe");
  EXPECT_EQ(lines[0].message, "初始化常驻音频流...");
  EXPECT_EQ(lines[1].target, "quorin_lib::transcribe::persistent_audio");
  EXPECT_EQ(lines[1].message, "常驻音频流已启动，采样率: 16000Hz, 声道数: 1");
  EXPECT_EQ(lines[2].target, "quorin_lib::transcribe");
  EXPECT_EQ(lines[2].message, "常驻音频流初始化完成");
  for (const auto& line : lines) EXPECT_EQ(line.level, logging::Level::Info);
}

TEST_F(PersistentAudioTest, StopWithoutDataIsEmptyEveryTime) {
  ASSERT_TRUE(init_persistent_audio(host));
  ASSERT_TRUE(start_persistent_collecting());
  EXPECT_EQ(stop_persistent_collecting().error(), "录音数据为空");
  // This stop has no start before it, yet gives the same error as a recording without data; the
  // error for a missing stream is kept for an empty slot.
  EXPECT_EQ(stop_persistent_collecting().error(), "录音数据为空");
  EXPECT_TRUE(is_persistent_audio_running());
}

TEST_F(PersistentAudioTest, IdleBlocksAreDropped) {
  ASSERT_TRUE(init_persistent_audio(host));
  // Arrives before the start, so it must not show up in the recording that follows.
  deliver(host, {0.9f, 0.9f});
  ASSERT_TRUE(start_persistent_collecting());
  EXPECT_EQ(stop_persistent_collecting().error(), "录音数据为空");
  deliver(host, {0.9f});  // after a stop, collection is off again
  ASSERT_TRUE(start_persistent_collecting());
  EXPECT_EQ(stop_persistent_collecting().error(), "录音数据为空");
}

TEST_F(PersistentAudioTest, SecondStartDiscardsWhatCameBefore) {
  ASSERT_TRUE(init_persistent_audio(host));
  ASSERT_TRUE(start_persistent_collecting());
  deliver(host, {0.1f, 0.2f});
  // A start during a running collection is no error: it empties the buffer, so 0.1 and 0.2 are
  // lost and only the later blocks remain.
  ASSERT_TRUE(start_persistent_collecting());
  deliver(host, {0.3f});
  deliver(host, {0.4f});
  auto recorded = stop_persistent_collecting();
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->samples, (std::vector<float>{0.3f, 0.4f}));
  EXPECT_EQ(recorded->sample_rate, 16000u);
}

TEST_F(PersistentAudioTest, RecordsAgainWithoutReopeningAndConvertsLikeCapture) {
  host.set_config(InputConfig{8000, 2, SampleFormat::U16});
  quorin::test::LogCapture log;
  ASSERT_TRUE(init_persistent_audio(host));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(start_persistent_collecting());
    // Two channels: the samples at 0, 2 and 4 are kept, that is 0, 65535 and 0, which become -1, 1
    // and -1. The last frame lacks its second channel and still counts.
    std::vector<std::uint16_t> block{0, 1, 65535, 2, 0};
    host.deliver(std::span<const std::uint16_t>(block));
    auto recorded = stop_persistent_collecting();
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(recorded->samples, (std::vector<float>{-1.0f, 1.0f, -1.0f}));
    EXPECT_EQ(recorded->sample_rate, 8000u);
  }
  // Both rounds ran on the stream opened by the single init.
  EXPECT_EQ(host.open_streams(), 1u);
  EXPECT_TRUE(log.contains("常驻音频流: 开始收集数据"));
  EXPECT_TRUE(log.contains("常驻音频流: 停止收集，获取 3 个采样点 (0.00s)"));
  EXPECT_TRUE(log.contains("常驻模式录制完成，采样数: 3, 采样率: 8000"));
}

TEST_F(PersistentAudioTest, ReinitReplacesTheRunningStream) {
  ASSERT_TRUE(init_persistent_audio(host));
  ASSERT_TRUE(start_persistent_collecting());
  deliver(host, {0.5f});
  // Replaces the stream in the middle of a collection: neither the 0.5 already gathered nor the
  // collecting state carries over.
  ASSERT_TRUE(init_persistent_audio(host));
  EXPECT_EQ(host.open_streams(), 1u);
  // The new stream starts idle with an empty buffer.
  deliver(host, {0.7f});
  EXPECT_EQ(stop_persistent_collecting().error(), "录音数据为空");
}

TEST_F(PersistentAudioTest, FailedReinitLeavesTheOlderStreamRunning) {
  for (const auto& c : test::start_failures("启动常驻音频流失败: ", "播放常驻音频流失败: ")) {
    SCOPED_TRACE(c.name);
    FakeAudioHost running;
    running.set_config(InputConfig{16000, 1, SampleFormat::F32});
    // Each turn needs a working stream in the slot first, so that the failing init has something
    // to replace.
    ASSERT_TRUE(init_persistent_audio(running));
    FakeAudioHost failing;
    c.arrange(failing);
    auto result = init_persistent_audio(failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(failing.open_streams(), 0u);
    EXPECT_EQ(running.open_streams(), 1u);
    // A full recording shows that the older stream still delivers into the slot, not merely that
    // it is open.
    ASSERT_TRUE(start_persistent_collecting());
    deliver(running, {0.25f});
    auto recorded = stop_persistent_collecting();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->samples, std::vector<float>{0.25f});
    // Both hosts are local to this turn, so the slot must be emptied before they go out of scope.
    close_persistent_audio();
  }
}

TEST_F(PersistentAudioTest, StreamErrorsAreLoggedAndTheStreamStays) {
  ASSERT_TRUE(init_persistent_audio(host));
  // Created after the init, whose three lines would otherwise precede the error.
  quorin::test::LogCapture log;
  host.raise_error("device unplugged");
  EXPECT_TRUE(is_persistent_audio_running());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  EXPECT_EQ(lines[0].target, "quorin_lib::transcribe::persistent_audio");
  EXPECT_EQ(lines[0].message, "常驻音频流错误: device unplugged");
}

TEST_F(PersistentAudioTest, CloseEndsTheStream) {
  ASSERT_TRUE(init_persistent_audio(host));
  quorin::test::LogCapture log;
  close_persistent_audio();
  EXPECT_FALSE(is_persistent_audio_running());
  EXPECT_EQ(host.open_streams(), 0u);
  // Compares the whole list, so the close must log this one line and nothing else.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"常驻音频流已关闭"});
  EXPECT_EQ(start_persistent_collecting().error(), "常驻音频流未初始化");
}

}  // namespace
}  // namespace quorin::transcribe::capture
