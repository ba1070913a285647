#pragma once

#include <expected>
#include <memory>
#include <string>

// The narrow output-mute interface of the volume control: the mute switch of the default
// output device, never its volume level.
namespace quorin::platform::audio {

// No sound server, or no default output device on it.
inline constexpr const char* kNoMasterSession = "无法获取 master 音频会话";
// The default output device exists but its state cannot be read.
inline constexpr const char* kNoVolumeEndpoint = "无法获取音量控制端点";

// The default output device as found when it was opened. Used by one thread at a time.
class OutputEndpoint {
 public:
  virtual ~OutputEndpoint() = default;
  virtual std::expected<bool, std::string> is_muted() = 0;
  // The error is the sound server's own text.
  virtual std::expected<void, std::string> set_muted(bool muted) = 0;
};

class OutputMute {
 public:
  virtual ~OutputMute() = default;
  // Finds the default output device: kNoMasterSession or kNoVolumeEndpoint when that fails.
  virtual std::expected<std::unique_ptr<OutputEndpoint>, std::string> open_default_output() = 0;
};

}  // namespace quorin::platform::audio
