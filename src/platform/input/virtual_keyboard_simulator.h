#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/input/key_simulator.h"
#include "platform/wayland/wayland_connection.h"

namespace quorin::platform::input {

// A simulator over a virtual keyboard of the compositor (zwp_virtual_keyboard_v1) on
// `connection`, with a keymap of our own: the us layout compiled by xkbcommon, so Control_L,
// Shift_L, v and Insert have known keys whatever the user's layout. Each key event is followed
// by the modifier state it leaves, which is what clients read Ctrl+V from. Keys it left down
// are released when it is dropped.
//
// A Wayland client sees neither other clients' grabs nor the keyboard state: keyboard_grabbed
// answers false, held_modifiers none. The focused window's class comes from sway's IPC when
// SWAYSOCK names one (the app_id of a native window, the X11 class of an XWayland one), and
// is none in other sessions.
//
// Fails when the compositor offers no seat or no virtual-keyboard manager.
std::expected<std::unique_ptr<KeySimulator>, std::string> create_virtual_keyboard_simulator(
    std::shared_ptr<wayland::WaylandConnection> connection);

}  // namespace quorin::platform::input
