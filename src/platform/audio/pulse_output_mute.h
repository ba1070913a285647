#pragma once

#include "platform/audio/output_mute.h"

namespace quorin::platform::audio {

// The default sink of the PulseAudio server (or PipeWire's PulseAudio service). Each opened
// endpoint holds a server connection of its own, driven on the calling thread; a server
// that stops answering fails the step after kPulseMuteReplyTimeoutMs.
inline constexpr int kPulseMuteReplyTimeoutMs = 5000;

class PulseOutputMute : public OutputMute {
 public:
  std::expected<std::unique_ptr<OutputEndpoint>, std::string> open_default_output() override;
};

}  // namespace quorin::platform::audio
