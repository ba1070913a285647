/*
 * Tracks holders as a set, so repeated reports from one holder count once and the keyboard stays
 * held until the last one lets go.
 */
#include "platform/input/keyboard_grabs.h"

namespace quorin::platform::input {

void KeyboardGrabs::set_held(const void* holder, bool held) {
  std::lock_guard lock(mutex_);
  if (held)
    holders_.insert(holder);
  else
    holders_.erase(holder);
}

bool KeyboardGrabs::held() const {
  std::lock_guard lock(mutex_);
  return !holders_.empty();
}

KeyboardGrabs& keyboard_grabs() {
  static KeyboardGrabs grabs;
  return grabs;
}

}  // namespace quorin::platform::input
