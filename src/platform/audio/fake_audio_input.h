#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/audio/audio_input.h"

namespace quorin::platform::audio {

// A scripted audio host for tests: the device, its configuration and the failures of
// building and starting streams are set beforehand; blocks and stream errors are pushed by
// the test, which plays the driver thread. Any sample format and channel count can be
// configured, including those no real backend here delivers.
class FakeAudioHost : public AudioHost {
 public:
  FakeAudioHost();

  void set_device_present(bool present);
  void set_config(std::expected<InputConfig, std::string> config);
  void set_build_error(std::optional<std::string> error);
  void set_play_error(std::optional<std::string> error);

  // Hands a block to every playing stream whose format matches the sample type.
  void deliver(std::span<const std::int16_t> block);
  void deliver(std::span<const std::uint16_t> block);
  void deliver(std::span<const float> block);
  void raise_error(const std::string& error);

  // Streams built and not yet closed.
  size_t open_streams() const;

  std::unique_ptr<InputDevice> default_input_device() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorin::platform::audio
