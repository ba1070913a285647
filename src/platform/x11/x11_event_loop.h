#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/x11/x11_connection.h"

union _XEvent;  // Xlib's XEvent

namespace quorin::platform::x11 {

// The program's own connection to an X server, served by one thread: the thread waits for
// events and hands each to the clients attached to it (the clipboard, the global shortcuts,
// the input hook), and runs the work that other threads submit. Every use of the connection
// happens on that thread. A lost server ends the thread; a new loop is then needed (see
// X11SharedLoop).
//
// Threads: `start`, `submit`, `post`, `request_stop`, `wait_ended` and `ended` from any
// thread; everything else on the loop's thread only. Handlers and submitted work run one at a
// time on that thread, so they must not block on another thread that waits for this loop.
// One lock (`mutex_`) guards the queue of submitted work and the end; no callback runs under it.
class X11EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using ClientId = unsigned;

  // One user of the connection.
  struct Client {
    // Every event of the connection but key events while another client's grab holds the
    // keyboard; each client picks its own (by window, selection, keycode).
    std::function<void(_XEvent&)> on_event;
    // The connection closes (stopped or lost) while the client is attached; its X resources
    // go with it.
    std::function<void()> on_close;
  };

  // `display` names the X server; none means $DISPLAY.
  static std::expected<std::unique_ptr<X11EventLoop>, std::string> start(const std::optional<std::string>& display);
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
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

  // --- On the loop's thread only ---------------------------------------------------------

  _XDisplay* display() const { return display_; }
  bool lost() const { return connection_ && connection_->lost(); }

  ClientId attach(Client client);
  // Forgets the client and its timers; its handlers are not called again.
  void detach(ClientId client);

  // Waits for an event that `wanted` accepts and stores it in `event`, handing every other
  // event to the clients meanwhile; false when the deadline passes or the connection is lost.
  // Submitted work waits until the caller returns to the loop.
  bool await_event(Clock::time_point deadline, const std::function<bool(const _XEvent&)>& wanted, _XEvent& event);

  // Runs `body` on the loop's thread once `when` has come, unless `client` is detached first.
  void call_at(ClientId client, Clock::time_point when, std::function<void()> body);

  // The client whose key grab turned into a grab of the whole keyboard says so, and while it
  // holds it every key event goes to it alone: on separate connections the other clients
  // would not have seen them.
  void hold_keyboard(ClientId client, bool held);

  // Asks for the property changes of a window for as long as any of our clients watches it:
  // the event mask of a window is one per connection, and a window of one client may be the
  // requestor of another's incremental selection transfer.
  void watch_properties(unsigned long window);
  void unwatch_properties(unsigned long window);

 private:
  struct Timer {
    ClientId client;
    std::function<void()> body;
  };

  X11EventLoop() = default;
  void run(const std::optional<std::string>& name, std::promise<std::expected<void, std::string>>& opened);
  void loop();
  void dispatch(_XEvent& event);
  void run_due_timers();
  int poll_timeout_ms(std::optional<Clock::time_point> deadline) const;
  void wait_for_input(int timeout_ms);
  void wake();
  bool enqueue(std::function<void()> body);
  void run_commands();
  void mark_ended(std::string why);

  std::unique_ptr<X11Connection> connection_;
  _XDisplay* display_ = nullptr;
  int wake_fd_ = -1;
  std::thread thread_;
  std::thread::id thread_id_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> ended_{false};

  // On the loop's thread.
  std::map<ClientId, std::shared_ptr<Client>> clients_;
  ClientId next_client_ = 1;
  std::optional<ClientId> keyboard_holder_;
  std::multimap<Clock::time_point, Timer> timers_;
  std::map<unsigned long, int> watched_windows_;

  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::deque<std::function<void()>> commands_;
  std::string end_reason_;
};

template <class F>
auto X11EventLoop::submit(F body) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_loop_thread()) return body();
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

}  // namespace quorin::platform::x11
