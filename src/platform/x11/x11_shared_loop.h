#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The one event loop of an X server that the clipboard, the global shortcuts and the input
// hook share: one connection and one thread for all three.
namespace quorin::platform::x11 {

class X11EventLoop;

// Starts the loop at the first use, and anew at the next use after its connection was lost.
// The clients take the loop running at the moment they connect and keep it: a client on a
// lost loop fails until it connects again. Any thread.
class X11SharedLoop {
 public:
  // `display` names the X server; none means $DISPLAY.
  explicit X11SharedLoop(std::optional<std::string> display = std::nullopt);
  ~X11SharedLoop();
  X11SharedLoop(const X11SharedLoop&) = delete;
  X11SharedLoop& operator=(const X11SharedLoop&) = delete;

  // The running loop; an error when the server cannot be reached.
  std::expected<std::shared_ptr<X11EventLoop>, std::string> get();

 private:
  const std::optional<std::string> display_;
  std::mutex mutex_;
  std::shared_ptr<X11EventLoop> loop_;
};

// The loop of $DISPLAY that the program's own devices share. Never destroyed: the clipboard on
// it answers other applications until the process ends.
X11SharedLoop& system_x11_loop();

}  // namespace quorin::platform::x11
