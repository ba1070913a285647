#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

// The narrow audio-input interface the capture code records through: the default input
// device, its own default configuration, and a stream with a data and an error callback.
namespace quorin::platform::audio {

enum class SampleFormat { I16, U16, F32, U8, I24, I32, Other };

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::Other;
};

// The data callback is typed by the stream's sample format; a stream is only built when
// the callback's type matches the configuration. Blocks hold interleaved frames.
using DataCallback =
    std::variant<std::function<void(std::span<const std::int16_t>)>,
                 std::function<void(std::span<const std::uint16_t>)>, std::function<void(std::span<const float>)>>;
using ErrorCallback = std::function<void(const std::string&)>;

// Both callbacks run on the backend's own thread. Closing (or destroying) a stream waits
// for a callback that is running and guarantees that none runs afterwards.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  virtual void close() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::expected<InputConfig, std::string> default_input_config() = 0;
  // Builds a stopped stream with the given configuration; `play` starts it.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                                      DataCallback on_data,
                                                                                      ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Null when there is no default input device (or no sound server to ask).
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// Whether `callback` is the alternative that carries samples of `format`.
bool callback_matches(const DataCallback& callback, SampleFormat format);

}  // namespace quorin::platform::audio
