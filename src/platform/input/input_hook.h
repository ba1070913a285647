#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>

// The low-level view of the keyboard and the mouse that the input monitor works on: every key
// and button press and release on the desktop, and, for the few inputs it grabs, a say in
// whether the event goes on to the focused window.
namespace quorin::platform::input {

// What may be grabbed: the left Alt key and three mouse buttons (wheel buttons never).
enum class GrabbedInput { LeftAlt, MiddleButton, SideButton1, SideButton2 };

struct InputEvent {
  enum class Kind { KeyDown, KeyUp, ButtonDown, ButtonUp };
  Kind kind = Kind::KeyDown;
  unsigned code = 0;      // the keycode, or the button number (1 left, 2 middle, 3 right, 8 and 9 side)
  bool left_alt = false;  // the key is the left Alt key
  bool grabbed = false;   // came through a grab: the verdict decides whether it reaches the focused window;
                          // otherwise it is only seen and reaches its window anyway
  bool operator==(const InputEvent&) const = default;
};

enum class InputVerdict { Pass, Swallow };

// Called on the hook's thread, one event at a time.
using InputHandler = std::function<InputVerdict(const InputEvent&)>;

class InputHook {
 public:
  virtual ~InputHook() = default;
  // The inputs grabbed from now on; the others are only seen. Any thread.
  virtual void set_grabs(std::set<GrabbedInput> inputs) = 0;
  // Blocks until the hook stops working (its connection is lost, or `stop`) and answers why.
  virtual std::string wait_ended() = 0;
  // Ends the hook's work without waiting; any thread.
  virtual void stop() = 0;
};

using InputHookFactory =
    std::function<std::expected<std::unique_ptr<InputHook>, std::string>(InputHandler, std::set<GrabbedInput>)>;

}  // namespace quorin::platform::input
