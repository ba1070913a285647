#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/input/global_shortcuts.h"

// Global shortcuts through the desktop portal's GlobalShortcuts interface (version 1), where a
// Wayland session gives a program no other way to hear a key.
//
// The chords form one portal session with a fixed token, so that the desktop keeps the user's
// binding of them from run to run. They travel in CreateSession's `shortcuts` option: KDE
// Plasma 5.27 binds them only there (its BindShortcuts opens the system settings instead). A
// change of the set closes the session and creates it again with the whole set.
//
// Threads: register and unregister may be called from any thread but the facility's own,
// where the handlers run (Activated gives Pressed, Deactivated gives Released); they wait for
// the portal's answer.
namespace quorin::platform::input {

// The chord in the notation of the shortcuts' `preferred_trigger` ("CTRL+SHIFT+F2",
// "LOGO+a"), or none when its key has no name there.
std::optional<std::string> preferred_trigger(const KeyChord& chord);

// Connects to the session bus; the portal itself is first asked at the first registration.
std::expected<std::unique_ptr<GlobalShortcuts>, std::string> create_portal_global_shortcuts();

}  // namespace quorin::platform::input
