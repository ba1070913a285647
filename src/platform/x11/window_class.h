#pragma once

#include <optional>
#include <string>

struct _XDisplay;  // Xlib's Display

// Which application a window of an X server belongs to, by its WM_CLASS class name ("XTerm").
namespace quorin::platform::x11 {

// The class of `window`, or of its nearest ancestor that carries one (the focus often sits on
// a child of the application's top-level window, which alone carries WM_CLASS). None for no
// window, or when none up to the root has a class.
std::optional<std::string> window_class(_XDisplay* display, unsigned long window);

// The class of the window that the window manager names active (_NET_ACTIVE_WINDOW on the
// root window) on the X server `display` ($DISPLAY when none), over a connection of its own.
// None when it names no window (0 while a Wayland window has the focus on XWayland), the
// server does not answer, or the window has no class.
std::optional<std::string> active_window_class(const std::optional<std::string>& display = std::nullopt);

}  // namespace quorin::platform::x11
