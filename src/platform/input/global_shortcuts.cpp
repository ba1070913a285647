#include "platform/input/global_shortcuts.h"

namespace quorin::platform::input {

std::string KeyChord::text() const {
  std::string out;
  if (shift) out += "shift+";
  if (control) out += "control+";
  if (alt) out += "alt+";
  if (super) out += "super+";
  return out + key;
}

}  // namespace quorin::platform::input
