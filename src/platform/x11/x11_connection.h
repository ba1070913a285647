#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;  // Xlib's Display

namespace quorin::platform::x11 {

// A connection of our own to an X server, for the pieces that keep their X traffic apart
// from GDK's (the shared event loop, key simulation). X errors on it are ignored, and a lost server
// marks it lost instead of ending the process; other connections keep the handlers they
// had (GDK's, or Xlib's defaults). Used by one thread at a time.
class X11Connection {
 public:
  // `display` names the X server; none means $DISPLAY.
  static std::expected<std::unique_ptr<X11Connection>, std::string> open(const std::optional<std::string>& display);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  _XDisplay* display() const { return display_; }
  // True once the server has gone; every later request on the connection does nothing.
  bool lost() const { return lost_.load(); }

 private:
  explicit X11Connection(_XDisplay* display);

  _XDisplay* display_;
  std::atomic<bool> lost_{false};
};

inline constexpr const char* kX11ConnectionLost = "与 X 服务器的连接已断开";

}  // namespace quorin::platform::x11
