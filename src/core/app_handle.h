#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/app_state.h"
#include "core/devices.h"

namespace quorin {

// One window of the application, addressed by its label. Operations may be called from
// any thread; the desktop layer carries them out on the event-loop thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> set_skip_taskbar(bool skip) = 0;
  // Moves the window's top-left corner to (x, y) in logical pixels of the screen.
  virtual std::expected<void, std::string> set_position(double x, double y) = 0;
};

// The primary monitor as the desktop reports it: its size in physical pixels and the scale
// from logical to physical pixels.
struct MonitorInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  double scale_factor = 1.0;
  bool operator==(const MonitorInfo&) const = default;
};

// A back-end handler of the application's own events; it receives the event's payload.
using EventHandler = std::function<void(const Json& payload)>;
using ListenerId = uint64_t;

// The back-end listeners of an application handle, by event name. Handlers run on the thread
// that emits, one call at a time per listener. Thread-safe.
class EventListeners {
 public:
  ListenerId add(std::string event, EventHandler handler);
  // Once this returns the handler is not running and never runs again, so a listener whose
  // handler captures short-lived state may free it afterwards. A handler may remove itself;
  // two handlers that remove each other while both run would wait for each other.
  void remove(ListenerId id);
  // Calls every handler of `event` in the order they were added.
  void deliver(const std::string& event, const Json& payload);

 private:
  struct Entry {
    std::string event;
    EventHandler handler;
    // Held while the handler runs; recursive so that a handler can remove itself.
    std::recursive_mutex running;
    bool removed = false;
  };
  std::mutex mutex_;
  std::map<ListenerId, std::shared_ptr<Entry>> entries_;
  ListenerId next_id_ = 1;
};

// What commands and tasks reach through "the application handle": the shared state, the
// windows, the events to the pages and the desktop's devices.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual AppState& state() = 0;
  // The devices of the desktop, the same record for the handle's whole life. Any thread.
  virtual const Devices& devices() = 0;
  // The window with this label, or null when there is none.
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // An event to every window and to every back-end listener of that event.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // An event to the window with this label only.
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  // Listens to `event` from the back end; the id removes the listener again.
  virtual ListenerId listen(const std::string& event, EventHandler handler) = 0;
  // Removes a listener (an unknown id does nothing). See EventListeners::remove.
  virtual void unlisten(ListenerId id) = 0;
  // The primary monitor (the first one where the desktop marks none), none without a
  // display, or an error when the desktop cannot be asked. Call it on the event-loop thread
  // or from a thread that holds no lock the event-loop thread may need: it waits for that
  // thread.
  virtual std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() = 0;
  // Queues `work` on the event-loop thread without waiting for it (runs it at once when
  // called there). Work queued this way runs in the order it was queued, before window
  // operations queued later.
  virtual void post_to_event_loop(std::function<void()> work) = 0;
};

}  // namespace quorin
