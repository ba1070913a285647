/*
 * Drives a capture through a fake audio host: start opens a stream, delivered blocks are converted
 * to float and appended to a shared buffer, and stop returns the samples with the device rate.
 * Only the first channel of each frame is kept. The buffer is filled from the delivering thread
 * and guarded by a mutex, so one test stops a capture while another thread is still delivering.
 * The host's count of open streams shows whether a failed start, a stop or a plain drop released
 * the device.
 */
#include "transcribe/capture/audio_capture.h"

#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "platform/audio/fake_audio_input.h"
#include "support/test_env.h"
#include "transcribe/start_failures.h"

namespace quorin::transcribe::capture {
namespace {

using platform::audio::FakeAudioHost;
using platform::audio::InputConfig;
using platform::audio::SampleFormat;

using Block = std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>>;

// The visit picks the sample type held by the block; a case must pair it with the same format in
// the host's config.
void deliver(FakeAudioHost& host, const Block& block) {
  std::visit([&](const auto& samples) { host.deliver(std::span(samples)); }, block);
}

struct ConversionCase {
  const char* name;
  SampleFormat format;
  std::uint16_t channels;
  std::vector<Block> blocks;
  std::vector<float> expected;
};

TEST(AudioCaptureTest, ConvertsAndKeepsTheFirstChannel) {
  // Signed samples are divided by 32767, so -32768 falls slightly below -1. Unsigned ones map
  // 0..65535 onto -1..1; 32768 would be 1/65535, but float rounding on the way makes it exactly
  // 2^-16. A cut-off last frame still counts if its first channel arrived: with three channels,
  // the samples at 0, 3 and 6 of eight are kept.
  const ConversionCase cases[] = {
      {"stereo keeps channel one",
       SampleFormat::F32,
       2,
       {std::vector<float>{0.1f, 0.9f, 0.2f, 0.8f, 0.3f}},
       {0.1f, 0.2f, 0.3f}},
      {"float is not clamped", SampleFormat::F32, 1, {std::vector<float>{1.5f, -2.0f}}, {1.5f, -2.0f}},
      {"signed 16-bit over 32767",
       SampleFormat::I16,
       1,
       {std::vector<std::int16_t>{32767, -32768, 0, 16384}},
       {1.0f, -1.0000305f, 0.0f, 0.50001526f}},
      {"unsigned 16-bit around the middle",
       SampleFormat::U16,
       1,
       {std::vector<std::uint16_t>{0, 65535, 32768}},
       {-1.0f, 1.0f, 0.0000152587890625f}},
      {"three channels with a partial frame",
       SampleFormat::I16,
       3,
       {std::vector<std::int16_t>{100, 1, 2, 200, 3, 4, 300, 5}},
       {100 / 32767.0f, 200 / 32767.0f, 300 / 32767.0f}},
      {"blocks append in order, empty ones add nothing",
       SampleFormat::F32,
       1,
       {std::vector<float>{0.5f}, std::vector<float>{}, std::vector<float>{-0.5f, 0.25f}},
       {0.5f, -0.5f, 0.25f}},
      {"no channels appends nothing", SampleFormat::F32, 0, {std::vector<float>{0.5f, 0.5f}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHost host;
    host.set_config(InputConfig{44100, c.channels, c.format});
    auto capture = start_capture(host);
    ASSERT_TRUE(capture) << capture.error();
    for (const auto& block : c.blocks) deliver(host, block);
    auto recorded = stop_capture(std::move(*capture));
    EXPECT_EQ(recorded.sample_rate, 44100u);
    // Stops the test on a length mismatch, before the loop can index past the end.
    ASSERT_EQ(recorded.samples.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(recorded.samples[i], c.expected[i]) << i;
  }
}

// A long recording arrives as thousands of small blocks: the buffer must grow geometrically,
// not by one block at a time (which copies the whole recording on every block).
TEST(AudioCaptureTest, ALongRecordingGrowsItsBufferGeometrically) {
  constexpr size_t kFrames = 1024;
  constexpr size_t kBlocks = 3000;  // 70 s at 44.1 kHz
  for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(channels);
    // Stereo blocks are twice as long but must yield the same number of kept samples.
    const std::vector<float> block(kFrames * channels, 0.25f);
    SampleBuffer buffer;
    size_t reallocations = 0;
    for (size_t i = 0; i < kBlocks; ++i) {
      const size_t capacity = buffer.samples.capacity();
      append_samples(buffer, block, channels);
      if (buffer.samples.capacity() != capacity) ++reallocations;
    }
    EXPECT_EQ(buffer.samples.size(), kFrames * kBlocks);
    // Doubling from 1024 to 3,072,000 samples takes about 13 reallocations and growth by half
    // about 21, so 40 leaves room for either; growing block by block would take 3000.
    EXPECT_LE(reallocations, 40u);
  }
}

TEST(AudioCaptureTest, StartFailuresLeaveNothingOpen) {
  for (const auto& c : test::start_failures("启动音频输入失败: ", "播放音频输入流失败: ")) {
    SCOPED_TRACE(c.name);
    FakeAudioHost host;
    c.arrange(host);
    auto capture = start_capture(host);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), c.error);
    // The count must be zero whichever step of the start failed.
    EXPECT_EQ(host.open_streams(), 0u);
  }
}

TEST(AudioCaptureTest, DroppingACaptureClosesItsStream) {
  FakeAudioHost host;
  {
    // No stop is called here: leaving the scope destroys the capture, and that alone must close
    // the stream.
    auto capture = start_capture(host);
    ASSERT_TRUE(capture);
    EXPECT_EQ(host.open_streams(), 1u);
  }
  EXPECT_EQ(host.open_streams(), 0u);
}

// The driver keeps delivering while the recording stops: every block lands before the
// copy or not at all, and nothing arrives afterwards.
TEST(AudioCaptureTest, NoBlockArrivesAfterStop) {
  FakeAudioHost host;
  host.set_config(InputConfig{16000, 1, SampleFormat::I16});
  auto capture = start_capture(host);
  ASSERT_TRUE(capture);
  // Taken before the capture is moved away, so the buffer can still be inspected after the stop.
  auto buffer = capture->buffer;
  std::atomic<bool> done{false};
  std::thread driver([&] {
    const std::vector<std::int16_t> block(160, 100);
    while (!done) host.deliver(std::span<const std::int16_t>(block));
  });
  // Waits for ten blocks of 160, so that the stop meets a delivery in full swing. The lock ends
  // with each turn, which lets the driver append in between.
  while (true) {
    std::lock_guard lock(buffer->mutex);
    if (buffer->samples.size() >= 1600) break;
  }
  auto recorded = stop_capture(std::move(*capture));
  // A remainder would mean that the stop cut a block in two.
  EXPECT_EQ(recorded.samples.size() % 160, 0u);
  EXPECT_EQ(host.open_streams(), 0u);
  // The driver is still delivering to the host here; yielding gives a late block the chance to
  // show up in the buffer.
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  done = true;
  driver.join();
  std::lock_guard lock(buffer->mutex);
  EXPECT_TRUE(buffer->samples.empty());
}

TEST(AudioCaptureTest, LogsStartStopAndStreamErrors) {
  quorin::test::LogCapture log;
  FakeAudioHost host;
  host.set_config(InputConfig{48000, 2, SampleFormat::F32});
  auto capture = start_capture(host);
  ASSERT_TRUE(capture);
  host.raise_error("buffer overrun");
  // One stereo frame after the error adds one sample, which the stop line reports as 0.00 s at
  // 48000 Hz.
  host.deliver(std::span<const float>(std::vector<float>{0.5f, 0.0f}));  // the recording goes on
  auto recorded = stop_capture(std::move(*capture));
  EXPECT_EQ(recorded.samples, std::vector<float>{0.5f});

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, logging::Level::Debug);
  EXPECT_EQ(lines[0].target, "quorin_lib::transcribe::audio_capture");
  EXPECT_EQ(lines[0].message, "音频采集流已启动，采样率: 48000Hz, 声道数: 2");
  EXPECT_EQ(lines[1].level, logging::Level::Error);
  EXPECT_EQ(lines[1].message, "音频输入流错误: buffer overrun");
  EXPECT_EQ(lines[2].message, "音频采集停止，获取 1 个采样点 (0.00s)");
}

TEST(AudioCaptureTest, EmptyRecordingKeepsTheDeviceRate) {
  quorin::test::LogCapture log;
  FakeAudioHost host;
  host.set_config(InputConfig{22050, 1, SampleFormat::I16});
  auto capture = start_capture(host);
  ASSERT_TRUE(capture);
  // An empty recording is a valid result, and its rate comes from the device's config, not from
  // the data.
  auto recorded = stop_capture(std::move(*capture));
  EXPECT_TRUE(recorded.samples.empty());
  EXPECT_EQ(recorded.sample_rate, 22050u);
  EXPECT_TRUE(log.contains("音频采集停止，获取 0 个采样点 (0.00s)"));
}

}  // namespace
}  // namespace quorin::transcribe::capture
