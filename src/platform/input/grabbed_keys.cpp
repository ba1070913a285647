/*
 * Matches key events to chords and pairs each release with a press reported before it.
 */
#include "platform/input/grabbed_keys.h"

namespace quorin::platform::input {

const KeyChord* GrabbedKeys::on_key(unsigned keycode, unsigned mods) const {
  for (const auto& [chord, grab] : grabs_)
    if (grab.keycode == keycode && grab.mods == mods) return &chord;
  return nullptr;
}

ShortcutHandler GrabbedKeys::press(unsigned keycode, unsigned mods) {
  // Keycode 0 marks chords without a key, so it must not match them.
  if (keycode == 0 || down_.contains(keycode)) return {};
  const KeyChord* chord = on_key(keycode, mods);
  if (!chord) return {};
  down_.insert(keycode);
  return grabs_.at(*chord).handler;
}

std::vector<ShortcutHandler> GrabbedKeys::release(unsigned keycode) {
  if (!down_.erase(keycode)) return {};
  std::vector<ShortcutHandler> handlers;
  // Modifiers are not compared, since they may be let go before the key.
  for (const auto& [chord, grab] : grabs_)
    if (grab.keycode == keycode) handlers.push_back(grab.handler);
  return handlers;
}

}  // namespace quorin::platform::input
