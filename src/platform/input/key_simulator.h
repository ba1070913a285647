#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The narrow keyboard-simulation interface of the text output: the keys of the paste
// shortcut, pressed, released and clicked as if typed on the user's keyboard.
namespace quorin::platform::input {

enum class Key { Control, V };

std::string_view key_name(Key key);

// One simulator is used by one thread at a time.
class KeySimulator {
 public:
  virtual ~KeySimulator() = default;
  virtual std::expected<void, std::string> press(Key key) = 0;
  virtual std::expected<void, std::string> release(Key key) = 0;
  // Press and release.
  virtual std::expected<void, std::string> click(Key key) = 0;
};

// Creates a simulator, or says why none can be made.
using KeySimulatorFactory = std::function<std::expected<std::unique_ptr<KeySimulator>, std::string>()>;

}  // namespace quorin::platform::input
