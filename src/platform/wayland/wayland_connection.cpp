/*
 * Opens a Wayland connection, binds the seat, data-control and virtual-keyboard globals, and gives
 * the connection a thread that dispatches its events. open() connects and reads the globals on the
 * caller's thread, and only then starts the loop. From then on other threads reach the display
 * through run(), which queues a task, wakes the loop through a pipe and waits for the result. When
 * the loop ends, by stop or by failure, the connection is marked lost and waiting tasks are
 * answered with an error. The destructor stops the thread before it destroys what the thread uses.
 */
#include "platform/wayland/wayland_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wayland-client.h>
#include <wlr-data-control-unstable-v1-client-protocol.h>

namespace quorin::platform::wayland {
namespace {

// The highest versions whose requests and events this code knows.
constexpr std::uint32_t kSeatVersion = 7;
constexpr std::uint32_t kVirtualKeyboardVersion = 1;

// What the registry callbacks read and fill in. It lives on the caller's stack, so the registry
// must be destroyed before it goes out of scope.
struct Binder {
  wl_registry* registry = nullptr;
  WaylandGlobals* globals = nullptr;
  // Bound while the globals are announced, when `bind` asks for them.
  bool bind = false;
  // Upper limit for the bound version; open() may lower it.
  std::uint32_t data_control_version = kDataControlVersion;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* data_control = nullptr;
  zwp_virtual_keyboard_manager_v1* virtual_keyboard = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto& binder = *static_cast<Binder*>(data);
  auto& known = (*binder.globals)[interface];
  // An interface can be announced more than once, and the highest version is kept. Two seats of
  // versions 5 and 7 are recorded as 7, while the first one announced is the one bound, at 5.
  known = std::max(known, version);
  if (!binder.bind) return;
  const std::string_view iface = interface;
  if (iface == wl_seat_interface.name && !binder.seat) {
    // Binding above the announced version is a protocol error, and binding above the known one
    // could bring unknown events, hence the smaller of the two: an announced 9 is bound as 7.
    binder.seat =
        static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion)));
  } else if (iface == zwlr_data_control_manager_v1_interface.name && !binder.data_control) {
    binder.data_control = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, binder.data_control_version)));
  } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name && !binder.virtual_keyboard) {
    binder.virtual_keyboard = static_cast<zwp_virtual_keyboard_manager_v1*>(wl_registry_bind(
        registry, name, &zwp_virtual_keyboard_manager_v1_interface, std::min(version, kVirtualKeyboardVersion)));
  }
}

// Does nothing, but has to exist: libwayland calls through the listener table and cannot take an
// empty entry.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

std::expected<wl_display*, std::string> connect(const std::optional<std::string>& name) {
  wl_display* display = wl_display_connect(name ? name->c_str() : nullptr);
  if (!display) {
    // A null name makes libwayland look at WAYLAND_DISPLAY and then fall back to wayland-0; the
    // message names the display in the same way.
    const char* shown = name ? name->c_str() : std::getenv("WAYLAND_DISPLAY");
    return std::unexpected(
        fmt::format("无法连接 Wayland 显示 {}: {}", shown ? shown : "wayland-0", std::strerror(errno)));
  }
  return display;
}

// A compositor gets this long to announce its globals: a socket that takes the connection and
// never answers must not hold up the start.
constexpr std::chrono::milliseconds kGlobalsDeadline{2000};

void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener kSyncListener = {on_sync_done};

// wl_display_roundtrip with a deadline: the events up to a sync's answer are dispatched, or
// the wait ends unanswered.
std::expected<void, std::string> roundtrip_within(wl_display* display, std::chrono::milliseconds limit) {
  // The listener writes to this local through its address, so the callback is destroyed on the way
  // out of every path, a timeout included.
  bool done = false;
  // The compositor answers requests in order, so once the sync is answered the globals asked for
  // before it have been announced.
  wl_callback* callback = wl_display_sync(display);
  wl_callback_add_listener(callback, &kSyncListener, &done);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::expected<void, std::string> result;
  while (!done) {
    if (wl_display_dispatch_pending(display) < 0) {
      result = std::unexpected(kWaylandConnectionLost);
      break;
    }
    // The dispatch above may have delivered the answer; polling now would wait for data that need
    // not come.
    if (done) break;
    // Non-zero means events are still queued, and they must be dispatched before the socket may be
    // read.
    if (wl_display_prepare_read(display) != 0) continue;
    // Sends the buffered requests, the sync among them. Without it the compositor would have
    // nothing to answer.
    wl_display_flush(display);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    // With no time left poll is skipped and 0 stands for a timeout.
    const int ready = left.count() > 0 ? poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      // A successful prepare_read must be followed by a read or a cancel, or other readers of the
      // display would be held up.
      wl_display_cancel_read(display);
      if (ready < 0 && errno == EINTR) continue;
      result = std::unexpected(ready == 0 ? "Wayland 显示未在时限内应答" : kWaylandConnectionLost);
      break;
    }
    // Only moves events into the queue; the dispatch at the top of the loop runs their handlers.
    if (wl_display_read_events(display) < 0) {
      result = std::unexpected(kWaylandConnectionLost);
      break;
    }
  }
  wl_callback_destroy(callback);
  return result;
}

// `binder.registry` is set even when the wait fails, so the caller has to destroy it in either
// case.
std::expected<void, std::string> read_globals(wl_display* display, Binder& binder) {
  binder.registry = wl_display_get_registry(display);
  wl_registry_add_listener(binder.registry, &kRegistryListener, &binder);
  return roundtrip_within(display, kGlobalsDeadline);
}

}  // namespace

std::expected<WaylandGlobals, std::string> probe_wayland_globals(const std::optional<std::string>& display) {
  auto connected = connect(display);
  if (!connected) return std::unexpected(connected.error());
  WaylandGlobals globals;
  Binder binder{.globals = &globals};
  auto read = read_globals(*connected, binder);
  // Cleaned up before the result is looked at, so a failed read leaves nothing open.
  wl_registry_destroy(binder.registry);
  wl_display_disconnect(*connected);
  if (!read) return std::unexpected(read.error());
  return globals;
}

// Runs the event loop and the queue of tasks for it. After a successful start(), stop() has to run
// before destruction, because a std::thread that is still joinable ends the program when
// destroyed.
class WaylandConnection::Impl {
 public:
  explicit Impl(WaylandConnection& owner) : owner_(owner) {}

  std::expected<void, std::string> start() {
    // Non-blocking at both ends: the loop can drain the pipe until it is empty without hanging,
    // and wake() cannot block on a full one.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      return std::unexpected(fmt::format("无法创建管道: {}", std::strerror(errno)));
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  void stop() {
    // Set before the wake, so the loop finds it when it comes round. A thread cannot join itself,
    // so stop() must not be called on the loop's thread.
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  std::expected<void, std::string> run(const std::function<std::expected<void, std::string>()>& task) {
    // A task that calls run() again is executed in place; queued, it would wait for the very
    // thread it is blocking.
    if (on_thread()) return lost_ ? std::unexpected(kWaylandConnectionLost) : task();
    std::promise<std::expected<void, std::string>> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock that loop() takes to set `lost_`, so a task is either refused here
      // or queued in time for the last run_tasks().
      if (lost_) return std::unexpected(kWaylandConnectionLost);
      // The queue holds pointers to the caller's locals. They stay valid because the caller waits
      // below until the result is set.
      tasks_.push_back({&task, &done});
    }
    wake();
    return result.get();
  }

  bool lost() const { return lost_; }
  bool on_thread() const { return std::this_thread::get_id() == thread_id_; }

 private:
  struct Task {
    const std::function<std::expected<void, std::string>()>* work;
    std::promise<std::expected<void, std::string>>* done;
  };

  void wake() {
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
  }

  void run_tasks() {
    for (;;) {
      Task task{};
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = tasks_.front();
        tasks_.pop_front();
      }
      // Runs outside the lock, so other threads can queue meanwhile. Once the connection is lost
      // the work is not run, only answered with the error.
      task.done->set_value(lost_ ? std::unexpected(kWaylandConnectionLost) : (*task.work)());
    }
  }

  void loop() {
    thread_id_ = std::this_thread::get_id();
    wl_display* display = owner_.display_;
    while (!stopping_ && !lost_) {
      // Comes before the flush, so requests made by the tasks go out before the loop sleeps. A
      // task queued after this point has left a byte in the pipe, and the poll returns at once.
      run_tasks();
      bool failed = false;
      while (!failed && wl_display_prepare_read(display) != 0) failed = wl_display_dispatch_pending(display) < 0;
      if (failed) break;
      // A full socket buffer is written later; any other failure is a lost connection.
      if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        break;
      }
      pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        wl_display_cancel_read(display);
        break;
      }
      // An interrupted poll leaves `revents` at the zeros set above, so the prepared read is
      // cancelled and the loop goes round.
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        if (wl_display_read_events(display) < 0) break;
      } else {
        wl_display_cancel_read(display);
      }
      if (fds[1].revents & POLLIN) {
        char drain[64];
        // Several wakes fold into one turn, as run_tasks() empties the whole queue anyway.
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Set after an ordinary stop as well, so run() refuses new work from here on.
      lost_ = true;
    }
    // Answers the callers still waiting, who would otherwise block forever.
    run_tasks();
  }

  WaylandConnection& owner_;
  // -1 marks an end that was not opened, which stop() leaves alone.
  int wake_[2] = {-1, -1};
  std::thread thread_;
  // Atomic because other threads compare with it while the loop may be storing it. Until then it
  // equals no running thread, so run() queues.
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> lost_ = false;
  std::mutex mutex_;  // guards tasks_ and the step from running to lost
  std::deque<Task> tasks_;
};

std::expected<std::shared_ptr<WaylandConnection>, std::string> WaylandConnection::open(
    const std::optional<std::string>& display, std::uint32_t data_control_version) {
  auto connected = connect(display);
  if (!connected) return std::unexpected(connected.error());
  std::shared_ptr<WaylandConnection> connection(new WaylandConnection());
  connection->display_ = *connected;
  // The clamp turns a requested 0 into 1 and anything above kDataControlVersion into that version.
  Binder binder{.globals = &connection->globals_,
                .bind = true,
                .data_control_version = std::clamp<std::uint32_t>(data_control_version, 1, kDataControlVersion)};
  auto read = read_globals(*connected, binder);
  // Handed over before the result is checked, so that on failure the connection's destructor frees
  // them. A global the compositor lacks stays null and does not make open() fail.
  connection->seat_ = binder.seat;
  connection->data_control_ = binder.data_control;
  connection->virtual_keyboard_ = binder.virtual_keyboard;
  wl_registry_destroy(binder.registry);
  if (!read) return std::unexpected(read.error());
  connection->impl_ = std::make_unique<Impl>(*connection);
  // Last step, because the loop takes over reading the display, which the wait for the globals did
  // until now.
  if (auto started = connection->impl_->start(); !started) return std::unexpected(started.error());
  return connection;
}

WaylandConnection::~WaylandConnection() {
  // The thread goes first, as it still uses the display and the objects bound on it. Those objects
  // go before the display they belong to. After a failed open() some members are null and are
  // skipped.
  if (impl_) impl_->stop();
  if (data_control_) zwlr_data_control_manager_v1_destroy(data_control_);
  if (virtual_keyboard_) zwp_virtual_keyboard_manager_v1_destroy(virtual_keyboard_);
  if (seat_) wl_seat_destroy(seat_);
  if (display_) wl_display_disconnect(display_);
}

std::expected<void, std::string> WaylandConnection::run(const std::function<std::expected<void, std::string>()>& task) {
  return impl_->run(task);
}

bool WaylandConnection::lost() const { return impl_->lost(); }
bool WaylandConnection::on_thread() const { return impl_->on_thread(); }

}  // namespace quorin::platform::wayland
