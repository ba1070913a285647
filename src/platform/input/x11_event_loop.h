#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/input/x11_connection.h"

union _XEvent;  // Xlib's XEvent

namespace quorin::platform::input {

// A connection of our own to an X server, served by a thread of its own: the thread waits
// for events and hands each to `on_event`, and runs the work that other threads submit. Every
// use of the connection happens on that thread. A lost server ends the thread.
class X11EventLoop {
 public:
  struct Callbacks {
    // Runs on the thread right after connecting; an error closes the connection and fails the start.
    std::function<std::expected<void, std::string>(_XDisplay*)> on_open;
    std::function<void(_XEvent&)> on_event;
    // Runs on the thread before the connection closes, also when it was lost.
    std::function<void(_XDisplay*)> on_close;
  };

  // `display` names the X server; none means $DISPLAY.
  static std::expected<std::unique_ptr<X11EventLoop>, std::string> start(const std::optional<std::string>& display,
                                                                         Callbacks callbacks);
  // Stops the thread and closes the connection.
  ~X11EventLoop();
  X11EventLoop(const X11EventLoop&) = delete;
  X11EventLoop& operator=(const X11EventLoop&) = delete;

  // Runs `body` on the loop's thread (at once when called there) and answers its result, an
  // expected with a text error; when the thread has ended the answer is the lost-connection text.
  template <class F>
  auto submit(F body) -> std::invoke_result_t<F>;

  // Queues `body` on the loop's thread without waiting; dropped when the thread has ended.
  void post(std::function<void()> body);

  // Ends the thread's loop without waiting for it.
  void request_stop();

  // Blocks until the thread ends (connection lost, `request_stop` or destructor) and answers why.
  std::string wait_ended();
  bool ended() const { return ended_.load(); }

  // For work on the loop's thread only.
  _XDisplay* display() const { return display_; }
  bool lost() const { return connection_ && connection_->lost(); }

 private:
  X11EventLoop() = default;
  void run(const std::optional<std::string>& name, std::promise<std::expected<void, std::string>>& opened);
  void loop();
  void wake();
  bool enqueue(std::function<void()> body);
  void run_commands();
  void mark_ended(std::string why);

  Callbacks callbacks_;
  std::unique_ptr<X11Connection> connection_;
  _XDisplay* display_ = nullptr;
  int wake_fd_ = -1;
  std::thread thread_;
  std::thread::id thread_id_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::deque<std::function<void()>> commands_;
  std::string end_reason_;
};

template <class F>
auto X11EventLoop::submit(F body) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (std::this_thread::get_id() == thread_id_) return body();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(body));
  auto result = task->get_future();
  if (!enqueue([task] { (*task)(); })) return R(std::unexpect, std::string(kX11ConnectionLost));
  try {
    return result.get();
  } catch (const std::future_error&) {
    return R(std::unexpect, std::string(kX11ConnectionLost));  // the thread ended before running it
  } catch (const std::exception& e) {
    return R(std::unexpect, std::string(e.what()));
  }
}

}  // namespace quorin::platform::input
