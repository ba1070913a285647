#pragma once

#include <cstdint>

#include "platform/audio/audio_input.h"

namespace quorin::platform::audio {

// Recording period asked of the server. Its own default for record streams is two seconds,
// which would hold back the end of a recording that long.
inline constexpr std::uint32_t kPulsePeriodMs = 20;

// The PulseAudio client: every device and its streams share one server connection with its
// own event thread. The default source is recorded as 32-bit float in native order at its
// own rate and channel count, whatever its sample format: the server converts every format
// it knows (8-, 16-, 24- and 32-bit integer, float, A-law, mu-law) to float.
class PulseAudioHost : public AudioHost {
 public:
  std::unique_ptr<InputDevice> default_input_device() override;
};

}  // namespace quorin::platform::audio
