/*
 * Opens X connections whose errors stay away from the rest of the process. Xlib has one error
 * handler and one I/O error handler per process, so the two installed here look the display up in
 * a shared set: errors on a display in it are swallowed, others go to the handlers found at
 * installation. The constructor adds the display and the destructor removes it.
 */
#include "platform/x11/x11_connection.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include <X11/Xlib.h>
#include <fmt/format.h>

namespace quorin::platform::x11 {
namespace {

std::mutex g_mutex;
// A multiset: a new connection may get the address of one being closed.
std::multiset<Display*> g_own;
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io_error = nullptr;

bool is_own(Display* display) {
  std::lock_guard lock(g_mutex);
  return g_own.contains(display);
}

int on_error(Display* display, XErrorEvent* event) {
  if (is_own(display)) return 0;
  XErrorHandler previous;
  {
    std::lock_guard lock(g_mutex);
    previous = g_previous_error;
  }
  return previous ? previous(display, event) : 0;
}

// For our connections it returns, and Xlib goes on to the connection's exit handler.
int on_io_error(Display* display) {
  if (is_own(display)) return 0;
  XIOErrorHandler previous;
  {
    std::lock_guard lock(g_mutex);
    previous = g_previous_io_error;
  }
  return previous ? previous(display) : 0;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Held across both calls, so an error on another thread meanwhile waits in is_own until the
    // previous handlers are stored.
    std::lock_guard lock(g_mutex);
    g_previous_error = XSetErrorHandler(&on_error);
    g_previous_io_error = XSetIOErrorHandler(&on_io_error);
  });
}

}  // namespace

std::expected<std::unique_ptr<X11Connection>, std::string> X11Connection::open(
    const std::optional<std::string>& display) {
  install_handlers();
  Display* dpy = XOpenDisplay(display ? display->c_str() : nullptr);
  if (!dpy) {
    const char* env = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("无法连接 X 显示服务器 \"{}\"", display ? *display : (env ? env : "")));
  }
  return std::unique_ptr<X11Connection>(new X11Connection(dpy));
}

X11Connection::X11Connection(_XDisplay* display) : display_(display) {
  {
    std::lock_guard lock(g_mutex);
    g_own.insert(display_);
  }
  // Replaces Xlib's default exit handler, which would end the process once on_io_error returns.
  XSetIOErrorExitHandler(display_, [](Display*, void* self) { static_cast<X11Connection*>(self)->lost_ = true; }, this);
}

X11Connection::~X11Connection() {
  // Closing can still deliver errors of earlier requests, so the display leaves the set only
  // afterwards. Erasing by iterator removes one entry; erasing by value would also drop a new
  // connection's at the same address.
  XCloseDisplay(display_);
  std::lock_guard lock(g_mutex);
  g_own.erase(g_own.find(display_));
}

}  // namespace quorin::platform::x11
