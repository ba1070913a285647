#pragma once

#include <cstdint>

#include "platform/audio/audio_input.h"

namespace quorin::platform::audio {

// Recording period asked of the server. Its own default for record streams is two seconds,
// which would hold back the end of a recording that long.
inline constexpr std::uint32_t kPulsePeriodMs = 20;

// The PulseAudio client: every device and its streams share one server connection with its
// own event thread; the default source is recorded at its own sample format (16-bit integer
// and 32-bit float in either byte order, delivered in native order).
class PulseAudioHost : public AudioHost {
 public:
  std::unique_ptr<InputDevice> default_input_device() override;
};

}  // namespace quorin::platform::audio
