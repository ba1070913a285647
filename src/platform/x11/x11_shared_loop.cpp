/*
 * Keeps one event loop and starts another when asked after its thread has ended. The lock is held
 * during the start, so simultaneous callers share the new loop; a failed start leaves none, and
 * the next call tries again.
 */
#include "platform/x11/x11_shared_loop.h"

#include "platform/x11/x11_event_loop.h"

namespace quorin::platform::x11 {

X11SharedLoop::X11SharedLoop(std::optional<std::string> display) : display_(std::move(display)) {}

X11SharedLoop::~X11SharedLoop() = default;

std::expected<std::shared_ptr<X11EventLoop>, std::string> X11SharedLoop::get() {
  std::lock_guard lock(mutex_);
  if (loop_ && !loop_->ended()) return loop_;
  loop_.reset();
  auto started = X11EventLoop::start(display_);
  if (!started) return std::unexpected(started.error());
  loop_ = std::move(*started);
  return loop_;
}

X11SharedLoop& system_x11_loop() {
  static X11SharedLoop* loop = new X11SharedLoop();
  return *loop;
}

}  // namespace quorin::platform::x11
