/*
 * Checks that a data callback takes the sample type a format names, by asking which alternative
 * the variant holds.
 */
#include "platform/audio/audio_input.h"

namespace quorin::platform::audio {

bool callback_matches(const DataCallback& callback, SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return std::holds_alternative<std::function<void(std::span<const std::int16_t>)>>(callback);
    case SampleFormat::U16:
      return std::holds_alternative<std::function<void(std::span<const std::uint16_t>)>>(callback);
    case SampleFormat::F32: return std::holds_alternative<std::function<void(std::span<const float>)>>(callback);
    // Any other format matches no callback, whatever the variant holds.
    default: return false;
  }
}

}  // namespace quorin::platform::audio
