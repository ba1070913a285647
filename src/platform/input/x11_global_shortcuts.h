#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/input/global_shortcuts.h"
#include "platform/x11/x11_shared_loop.h"

namespace quorin::platform::input {

// Global shortcuts as passive key grabs on the root window, on the shared X11 event loop. A
// chord's key becomes a keysym and then the keycode of the keymap in force (renewed when the
// keymap changes); it is grabbed with the chord's modifiers (shift, control, alt and super as
// Shift, Control, Mod1 and Mod4), also with Caps Lock and Num Lock on. Handlers run on the
// loop's thread and must not wait for work of that thread (a clipboard read); every operation
// may be called from any other thread. On a lost connection every operation fails.
std::expected<std::unique_ptr<GlobalShortcuts>, std::string> create_x11_global_shortcuts(x11::X11SharedLoop& loop);

// The X keysym name of a key code name ("KeyA" gives "a", "AudioVolumeUp" gives
// "XF86AudioRaiseVolume"), or none for a name it does not know.
std::optional<std::string> keysym_name_of(const std::string& key);

}  // namespace quorin::platform::input
