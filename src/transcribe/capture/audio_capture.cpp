/*
 * Opens the default microphone, turns its blocks into mono float samples and gathers them in a
 * buffer shared between the stream's callback and the recording's owner. open_default_input is the
 * common path: it picks a converting callback for the device's sample format, then builds and
 * starts the stream. start_capture uses it without a gate, so each block is kept from the first
 * one on. stop_capture closes the stream and then takes the samples under the buffer's lock.
 */
#include "transcribe/capture/audio_capture.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"

namespace quorin::transcribe::capture {
namespace {

namespace audio = platform::audio;

constexpr const char* kTarget = "quorin_lib::transcribe::audio_capture";

// Integer samples become float first, then are divided in single precision. Signed samples
// are divided by 32767, so −32768 lands slightly below −1; nothing is clamped.
float from_i16(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }
// Maps 0 to -1 and 65535 to 1. The middle value 32768 gives about 0.000015 rather than exactly 0,
// because the range has an even number of steps.
float from_u16(std::uint16_t x) {
  const float q = static_cast<float>(x) / 65535.0f;
  return q + q - 1.0f;
}

// The returned callback co-owns the buffer and the gate, so both stay alive for as long as the
// stream can call it, even if the opener has let go of them.
template <class T, float (*Convert)(T)>
std::function<void(std::span<const T>)> converting_callback(std::shared_ptr<SampleBuffer> buffer,
                                                            std::shared_ptr<std::atomic<bool>> gate,
                                                            std::uint16_t channels) {
  return [buffer = std::move(buffer), gate = std::move(gate), channels](std::span<const T> block) {
    if (gate && !gate->load(std::memory_order_acquire)) return;
    // Conversion goes into a local vector first, so the buffer's lock is held only while
    // append_samples copies.
    std::vector<float> converted(block.size());
    std::transform(block.begin(), block.end(), converted.begin(), Convert);
    append_samples(*buffer, converted, channels);
  };
}

// Gives nullopt for a format other than these three; open_default_input then fails before a stream
// is built.
std::optional<audio::DataCallback> data_callback_for(audio::SampleFormat format, std::shared_ptr<SampleBuffer> buffer,
                                                     std::shared_ptr<std::atomic<bool>> gate, std::uint16_t channels) {
  switch (format) {
    case audio::SampleFormat::I16:
      return converting_callback<std::int16_t, from_i16>(std::move(buffer), std::move(gate), channels);
    case audio::SampleFormat::U16:
      return converting_callback<std::uint16_t, from_u16>(std::move(buffer), std::move(gate), channels);
    case audio::SampleFormat::F32:
      return std::function<void(std::span<const float>)>(
          [buffer = std::move(buffer), gate = std::move(gate), channels](std::span<const float> block) {
            if (gate && !gate->load(std::memory_order_acquire)) return;
            append_samples(*buffer, block, channels);
          });
    default: return std::nullopt;
  }
}

}  // namespace

// Counting starts at 0 for each block, so a block has to begin at a frame boundary. With 2
// channels, a block of 5 samples keeps those at 0, 2 and 4.
void append_samples(SampleBuffer& buffer, std::span<const float> block, std::uint16_t channels) {
  // A step of 0 would keep the loop below from ever advancing.
  if (channels == 0) return;
  std::lock_guard lock(buffer.mutex);
  if (channels == 1) {
    buffer.samples.insert(buffer.samples.end(), block.begin(), block.end());
    return;
  }
  // No reserve per block: growing to the exact size would copy the whole recording on every
  // block; push_back grows geometrically.
  for (size_t i = 0; i < block.size(); i += channels) buffer.samples.push_back(block[i]);
}

std::expected<OpenedStream, std::string> open_default_input(audio::AudioHost& host,
                                                            std::shared_ptr<SampleBuffer> buffer,
                                                            std::shared_ptr<std::atomic<bool>> gate,
                                                            const StreamTexts& texts) {
  auto device = host.default_input_device();
  if (!device) return std::unexpected("未找到默认音频输入设备");
  auto config = device->default_input_config();
  if (!config) return std::unexpected("获取麦克风配置失败: " + config.error());

  auto on_data = data_callback_for(config->format, std::move(buffer), std::move(gate), config->channels);
  if (!on_data) return std::unexpected("当前平台的采样格式暂不受支持");
  // `texts` holds only views, while this callback can run long after the call has returned, so it
  // takes copies of its own.
  auto on_error = [prefix = std::string(texts.stream_error), target = std::string(texts.log_target)](
                      const std::string& e) { logging::error(target, prefix + e); };
  auto stream = device->build_input_stream(*config, std::move(*on_data), std::move(on_error));
  if (!stream) return std::unexpected(std::string(texts.build_failed) + stream.error());
  if (auto played = (*stream)->play(); !played) {
    (*stream)->close();
    return std::unexpected(std::string(texts.play_failed) + played.error());
  }
  return OpenedStream{std::move(*stream), *config};
}

std::expected<AudioCapture, std::string> start_capture(audio::AudioHost& host) {
  static constexpr StreamTexts kTexts{"启动音频输入失败: ", "播放音频输入流失败: ", "音频输入流错误: ", kTarget};
  auto buffer = std::make_shared<SampleBuffer>();
  // The null gate means no gating.
  auto opened = open_default_input(host, buffer, nullptr, kTexts);
  if (!opened) return std::unexpected(opened.error());
  logging::debug(kTarget, fmt::format("音频采集流已启动，采样率: {}Hz, 声道数: {}", opened->config.sample_rate,
                                      opened->config.channels));
  return AudioCapture{std::move(opened->stream), std::move(buffer), opened->config.sample_rate};
}

RecordedAudio stop_capture(AudioCapture capture) {
  capture.stream->close();
  std::vector<float> samples;
  {
    std::lock_guard lock(capture.buffer->mutex);
    samples = std::move(capture.buffer->samples);
  }
  // One sample is kept per frame, so the count divided by the rate is the length in seconds: 48000
  // samples at 16000 Hz are 3.00 s.
  const float duration = static_cast<float>(samples.size()) / static_cast<float>(capture.sample_rate);
  logging::debug(kTarget, fmt::format("音频采集停止，获取 {} 个采样点 ({:.2f}s)", samples.size(), duration));
  return RecordedAudio{std::move(samples), capture.sample_rate};
}

}  // namespace quorin::transcribe::capture
