#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_input.h"

namespace quorin::transcribe::capture {

// Mono samples in [-1, 1] (a signed 16-bit −32768 lands slightly below) at the device's
// rate, appended by a capture stream's data callback on the driver thread.
struct SampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

// A finished recording: its samples at the device's own rate (no resampling here).
struct RecordedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// One running per-recording capture, from `start_capture` to `stop_capture`. Dropping it
// closes the stream and discards the samples.
struct AudioCapture {
  std::unique_ptr<platform::audio::InputStream> stream;
  std::shared_ptr<SampleBuffer> buffer;
  std::uint32_t sample_rate = 0;
};

// Opens and starts a stream on the default microphone at its own configuration.
std::expected<AudioCapture, std::string> start_capture(platform::audio::AudioHost& host);

// Closes the stream first, so no block arrives after the samples are taken. Never fails;
// the samples may be empty.
RecordedAudio stop_capture(AudioCapture capture);

// Appends one block of interleaved samples, keeping the first channel of every frame
// (and of a trailing partial frame). Nothing for 0 channels.
void append_samples(SampleBuffer& buffer, std::span<const float> block, std::uint16_t channels);

// What differs between the per-recording and the persistent stream when opening one.
struct StreamTexts {
  std::string_view build_failed;  // prefix of a stream that cannot be built
  std::string_view play_failed;   // prefix of a stream that cannot be started
  std::string_view stream_error;  // prefix of a stream error, logged at Error
  std::string_view log_target;
};

struct OpenedStream {
  std::unique_ptr<platform::audio::InputStream> stream;
  platform::audio::InputConfig config;
};

// Opens and starts a stream on the default device whose data callback converts every block
// to 32-bit float and appends it to `buffer`. With a `gate`, a block that arrives while the
// gate is false is dropped before any conversion or locking. On failure nothing stays open.
std::expected<OpenedStream, std::string> open_default_input(platform::audio::AudioHost& host,
                                                            std::shared_ptr<SampleBuffer> buffer,
                                                            std::shared_ptr<std::atomic<bool>> gate,
                                                            const StreamTexts& texts);

}  // namespace quorin::transcribe::capture
