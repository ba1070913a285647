/*
 * Runs an X connection on one dedicated thread and brings other threads' work to it. `start` waits
 * until `run` has connected; `loop` then alternates between queued commands and X events and
 * sleeps in poll on the X socket and an eventfd. Other threads reach it through the mutex-guarded
 * queue and the eventfd. When the loop ends, `mark_ended` closes the queue and wakes the waiters.
 */
#include "platform/input/x11_event_loop.h"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorin::platform::input {

std::expected<std::unique_ptr<X11EventLoop>, std::string> X11EventLoop::start(const std::optional<std::string>& display,
                                                                              Callbacks callbacks) {
  std::unique_ptr<X11EventLoop> loop(new X11EventLoop());
  loop->callbacks_ = std::move(callbacks);
  loop->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  std::promise<std::expected<void, std::string>> opened;
  auto ready = opened.get_future();
  X11EventLoop* self = loop.get();
  loop->thread_ = std::thread([self, display, opened = std::move(opened)]() mutable { self->run(display, opened); });
  // Blocks until `run` has set the promise, so `thread_id_` and `display_` are written before a
  // caller gets the loop.
  auto result = ready.get();
  if (!result) return std::unexpected(result.error());  // the destructor joins the ended thread
  return loop;
}

void X11EventLoop::request_stop() {
  // The flag goes first: a thread woken before it was set could go back to sleep.
  stop_requested_ = true;
  wake();
}

X11EventLoop::~X11EventLoop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11EventLoop::run(const std::optional<std::string>& name, std::promise<std::expected<void, std::string>>& opened) {
  thread_id_ = std::this_thread::get_id();
  auto connection = X11Connection::open(name);
  if (!connection) {
    mark_ended(connection.error());
    opened.set_value(std::unexpected(connection.error()));
    return;
  }
  connection_ = std::move(*connection);
  display_ = connection_->display();
  if (callbacks_.on_open) {
    if (auto ready = callbacks_.on_open(display_); !ready) {
      if (callbacks_.on_close) callbacks_.on_close(display_);
      connection_.reset();
      display_ = nullptr;
      mark_ended(ready.error());
      opened.set_value(std::unexpected(ready.error()));
      return;
    }
  }
  XFlush(display_);
  opened.set_value({});

  loop();

  // Read before the reset, since `lost` is false without a connection.
  const bool was_lost = lost();
  if (callbacks_.on_close) callbacks_.on_close(display_);
  connection_.reset();
  display_ = nullptr;
  mark_ended(was_lost ? std::string(kX11ConnectionLost) : std::string("stopped"));
}

void X11EventLoop::loop() {
  while (!stop_requested_ && !lost()) {
    run_commands();
    // XPending also flushes and reads the socket, so the X descriptor needs no read of its own
    // after poll.
    while (!lost() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (callbacks_.on_event) callbacks_.on_event(event);
    }
    if (stop_requested_ || lost()) break;
    XFlush(display_);
    {
      std::lock_guard lock(mutex_);
      if (!commands_.empty()) continue;
    }
    // A command's round trip may have moved events from the socket into Xlib's queue; poll would
    // not see them and could sleep while they wait.
    if (XEventsQueued(display_, QueuedAlready) > 0) continue;
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
    }
  }
}

void X11EventLoop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

bool X11EventLoop::enqueue(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock `mark_ended` takes, so no command can enter the queue after its final
    // emptying.
    if (ended_) return false;
    commands_.push_back(std::move(body));
  }
  wake();
  return true;
}

void X11EventLoop::post(std::function<void()> body) { enqueue(std::move(body)); }

void X11EventLoop::run_commands() {
  while (true) {
    std::function<void()> command;
    {
      std::lock_guard lock(mutex_);
      if (commands_.empty()) return;
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    // Runs outside the lock, so a command may post more work; this same pass then runs it.
    command();
  }
}

void X11EventLoop::mark_ended(std::string why) {
  // Declared outside the locked scope: the commands are destroyed after the unlock, and `submit`
  // sees their broken promises as a future_error.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    end_reason_ = std::move(why);
    ended_ = true;
    dropped.swap(commands_);
  }
  ended_cv_.notify_all();
  // Dropping the queued work tells the callers waiting for it that it will not run.
}

std::string X11EventLoop::wait_ended() {
  std::unique_lock lock(mutex_);
  ended_cv_.wait(lock, [this] { return ended_.load(); });
  return end_reason_;
}

}  // namespace quorin::platform::input
