#include "platform/input/key_simulator.h"

namespace quorin::platform::input {

std::string_view key_name(Key key) {
  switch (key) {
    case Key::Control:
      return "Control";
    case Key::V:
      return "v";
  }
  return "?";
}

}  // namespace quorin::platform::input
