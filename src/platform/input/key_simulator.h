#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The narrow keyboard-simulation interface of the text output: the keys of the paste
// shortcuts, pressed, released and clicked as if typed on the user's keyboard, and what the
// output must know of the keyboard before it sends them.
namespace quorin::platform::input {

enum class Key { Control, Shift, V, Insert };

std::string_view key_name(Key key);

// One simulator is used by one thread at a time.
class KeySimulator {
 public:
  virtual ~KeySimulator() = default;
  virtual std::expected<void, std::string> press(Key key) = 0;
  virtual std::expected<void, std::string> release(Key key) = 0;
  // Press and release.
  virtual std::expected<void, std::string> click(Key key) = 0;

  // Whether a grab of this program holds the keyboard: simulated keys would then reach the
  // grab instead of the focused window.
  virtual bool keyboard_grabbed() = 0;
  // The modifier keys held down now (Shift, Control, Alt, Super, AltGr; never the lock
  // keys), as codes that `lift` takes.
  virtual std::vector<unsigned> held_modifiers() = 0;
  // Releases a held modifier, so that a shortcut goes out with exactly the modifiers it names.
  virtual std::expected<void, std::string> lift(unsigned modifier) = 0;
  // The class of the window with the keyboard focus (its WM_CLASS class name, "XTerm"); none
  // when no window has it or it has no class.
  virtual std::optional<std::string> focused_window_class() = 0;
};

// Creates a simulator, or says why none can be made.
using KeySimulatorFactory = std::function<std::expected<std::unique_ptr<KeySimulator>, std::string>()>;

}  // namespace quorin::platform::input
