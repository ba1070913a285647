#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/output_mute.h"

namespace quorin::platform::audio {

// A default output device for tests: its mute switch, and failures of opening, reading and
// setting. Every call is kept in `calls()`: "open", "is_muted", "set_muted true".
class FakeOutputMute : public OutputMute {
 public:
  FakeOutputMute();

  bool muted() const;
  void set_device_muted(bool muted);
  // `operation` is "open", "is_muted" or "set_muted".
  void fail(const std::string& operation, std::string error);
  // The next open throws, as a crashing sound library would.
  void throw_on_open(bool enabled);
  std::vector<std::string> calls() const;

  std::expected<std::unique_ptr<OutputEndpoint>, std::string> open_default_output() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorin::platform::audio
