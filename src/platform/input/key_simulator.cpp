/*
 * Gives each key the name used in step texts, or "?" for a value outside the enum.
 */
#include "platform/input/key_simulator.h"

namespace quorin::platform::input {

std::string_view key_name(Key key) {
  switch (key) {
    case Key::Control: return "Control";
    case Key::Shift: return "Shift";
    case Key::V: return "v";
    case Key::Insert: return "Insert";
  }
  return "?";
}

}  // namespace quorin::platform::input
