#pragma once

#include <optional>
#include <set>
#include <string>

// Where the keyboard facilities of the desktop session come from. On X11 every one is the X
// server's. A Wayland session gives an ordinary program only what its compositor or desktop
// portal offers, so each role is chosen at start from what answers there, never from the
// desktop's name; the windows themselves stay on X11 (XWayland) throughout.
namespace quorin::platform::session {

// Hears the global hotkeys: the X server's key grabs (on Wayland only while an X11 window has
// the focus), the desktop portal's GlobalShortcuts, or runtime bindings of sway.
enum class HotkeySource { X11, Portal, Sway };
// Owns the clipboard while a paste is under way: the X server's selection (which some
// compositors hand to Wayland windows), or the wlroots data-control protocol.
enum class ClipboardOwner { X11, DataControl };
// Sends the paste keys: XTest, a Wayland virtual keyboard, or the portal's RemoteDesktop.
enum class KeyInjector { XTest, VirtualKeyboard, Portal };

// What the session offers, as found at start.
struct SessionOffer {
  // A Wayland display answered.
  bool wayland = false;
  // The Wayland globals that matter here which the compositor announces.
  std::set<std::string> globals;
  // SWAYSOCK names a socket that sway answers on.
  bool sway_ipc = false;
  // The portal interfaces' versions, none where absent.
  std::optional<unsigned> portal_global_shortcuts;
  std::optional<unsigned> portal_remote_desktop;
};

struct SessionChoice {
  bool wayland = false;
  HotkeySource hotkey = HotkeySource::X11;
  ClipboardOwner clipboard = ClipboardOwner::X11;
  KeyInjector keys = KeyInjector::XTest;

  // Whether a hotkey's release is heard wherever the focus is (hold to talk).
  bool hold() const { return !wayland || hotkey != HotkeySource::X11; }
  // A lone modifier and mouse buttons come from the X server's view of the input, which in a
  // Wayland session sees nothing while a Wayland window has the focus.
  bool lone_modifiers() const { return !wayland; }
  bool mouse_buttons() const { return !wayland; }
  // On Wayland without a hotkey facility, the desktop's own shortcut that runs
  // `quorin --toggle` is the way to dictate from any window.
  bool needs_desktop_shortcut() const { return wayland && hotkey == HotkeySource::X11; }

  // Whether the paste can tell which window has the focus, to give a terminal the keys that
  // paste there: the X server tells it on X11, sway over its IPC. Elsewhere on Wayland only an
  // X11 window's is known (from XWayland), and a native terminal gets Ctrl+V.
  bool knows_focused_window() const {
    return !wayland || (keys == KeyInjector::VirtualKeyboard && hotkey == HotkeySource::Sway);
  }

  // "wayland: hotkey=sway, clipboard=data-control, keys=virtual-keyboard".
  std::string describe() const;
};

SessionChoice choose_facilities(const SessionOffer& offer);

// Asks the session: the Wayland display named by WAYLAND_DISPLAY, sway's SWAYSOCK, the portal
// on the session bus. Without WAYLAND_DISPLAY nothing else is asked.
SessionOffer probe_session();

const char* name_of(HotkeySource source);
const char* name_of(ClipboardOwner owner);
const char* name_of(KeyInjector injector);

}  // namespace quorin::platform::session
