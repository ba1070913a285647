#pragma once

#include "platform/input/key_simulator.h"

// Simulated keys through the desktop portal's RemoteDesktop interface (NotifyKeyboardKeysym),
// where a Wayland session lets no program type into another's window otherwise.
//
// One remote-desktop session serves the whole process: it is opened at the first key that a
// simulator sends (CreateSession, SelectDevices for the keyboard, Start, where the desktop may
// ask the user), kept for the run, and opened again at the next key after the desktop closed it
// or the user refused it. Each simulator is used by one thread at a time; the session may be
// used by several.
//
// The portal shows nothing of the keyboard: keyboard_grabbed answers false and held_modifiers
// none. focused_window_class is the class of the X11 window that has the focus, read from the
// window manager's _NET_ACTIVE_WINDOW on the session's XWayland ($DISPLAY); none while a native
// Wayland window has it, which no portal names.
namespace quorin::platform::input {

// Makes simulators that share the process's remote-desktop session.
input::KeySimulatorFactory portal_key_simulator_factory();

}  // namespace quorin::platform::input
