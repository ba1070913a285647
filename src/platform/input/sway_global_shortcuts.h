#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/input/global_shortcuts.h"

namespace quorin::platform::input {

// sway's notation of a chord: the modifiers as Mod4, Ctrl, Shift and Mod1, then the key's
// keysym name ("Mod4+Ctrl+F2", "Shift+a"). Refused for a key outside the known table, so
// only our own names ever reach a sway command.
std::expected<std::string, std::string> sway_combo(const KeyChord& chord);

// Global shortcuts as runtime bindings of sway, over its IPC socket (`socket`, SWAYSOCK when
// none): a chord becomes
//   bindsym --no-repeat <combo> nop quorin-<id>-press
//   bindsym --release <combo> nop quorin-<id>-release
// and the binding events of those commands become Pressed and Released. A `reload` drops
// runtime bindings, so they are added again after one; they are removed at unregister and
// when the facility is dropped. A chord that the user's own configuration binds in the default
// mode (as GET_CONFIG shows it, with its includes) is refused, as another program's grab is on
// X11: a runtime binding would replace the user's, and removing ours would leave the key bound
// to nothing until sway reloads. A reload that brings such a binding makes ours give way the
// same: it is not added again (and never removed, which would take the user's) while the
// configuration binds its key.
//
// Handlers run on the facility's event thread; every operation may be called from any other
// thread. After sway shut down every operation fails.
std::expected<std::unique_ptr<GlobalShortcuts>, std::string> create_sway_global_shortcuts(
    const std::optional<std::string>& socket = std::nullopt);

}  // namespace quorin::platform::input
