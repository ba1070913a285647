/*
 * Finds the WM_CLASS class name of a window by climbing from it towards the root, and does the
 * same for the window that the root's _NET_ACTIVE_WINDOW property names. The second lookup opens a
 * connection for the one call and passes the window it read to the first.
 */
#include "platform/x11/window_class.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/x11_connection.h"

namespace quorin::platform::x11 {

std::optional<std::string> window_class(Display* display, unsigned long window) {
  while (window != None && window != PointerRoot) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
      std::optional<std::string> name;
      if (hint.res_class) name = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (name) return name;
    }
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    // The root itself is not asked for a class: a top-level window without one ends the search.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  return std::nullopt;
}

std::optional<std::string> active_window_class(const std::optional<std::string>& display_name) {
  auto connection = X11Connection::open(display_name);
  if (!connection) return std::nullopt;
  Display* display = (*connection)->display();
  // True looks the atom up without creating it; if nobody has interned the name, the property
  // cannot be set.
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (active == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window window = None;
  if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1 && data) {
    // Xlib returns format 32 items as an array of longs, 8 bytes each on 64-bit Linux, hence the
    // cast.
    window = reinterpret_cast<const unsigned long*>(data)[0];
  }
  if (data) XFree(data);
  if (window == None || (*connection)->lost()) return std::nullopt;
  auto name = window_class(display, window);
  if ((*connection)->lost()) return std::nullopt;
  return name;
}

}  // namespace quorin::platform::x11
