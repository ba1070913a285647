/*
 * Keeps the application's windows, event sink, desktop callbacks and back-end listeners, and
 * routes events and event-loop work to them. The sink and callbacks are copied under `mutex_` and
 * called after it is released, so they may call back into the application. `emit` reaches the sink
 * first and then the listeners, on the calling thread; `emit_to` reaches the sink alone.
 */
#include "core/application.h"

#include <vector>

namespace quorin {

ListenerId EventListeners::add(std::string event, EventHandler handler) {
  auto entry = std::make_shared<Entry>();
  entry->event = std::move(event);
  entry->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  const ListenerId id = next_id_++;
  entries_.emplace(id, std::move(entry));
  return id;
}

void EventListeners::remove(ListenerId id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // This reference keeps the entry and its mutex alive after the erase. `mutex_` is released
    // before the wait below, so a running handler can still add or remove listeners.
    entry = std::move(it->second);
    entries_.erase(it);
  }
  // Waits for a call in progress on another thread; later deliveries see the mark.
  std::lock_guard running(entry->running);
  entry->removed = true;
}

void EventListeners::deliver(const std::string& event, const Json& payload) {
  // Handlers run from this copy without `mutex_`: one added meanwhile misses this event, one
  // removed meanwhile is caught by `removed`. Ids rise, so map order is the order of adding.
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (entry->event == event) matching.push_back(entry);
    }
  }
  for (const auto& entry : matching) {
    std::lock_guard running(entry->running);
    if (!entry->removed) entry->handler(payload);
  }
}

Application::Application(Devices devices) : devices_(std::move(devices)), dispatcher_(*this) {}

std::shared_ptr<Window> Application::get_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void Application::add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(mutex_);
  windows_[window->label()] = std::move(window);
}

void Application::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void Application::set_event_sink(EventSink sink) {
  std::lock_guard lock(mutex_);
  // An emit that has already copied the old sink may still call it after this returns.
  sink_ = std::move(sink);
}

void Application::emit(const std::string& event, const Json& payload) {
  EventSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) sink(std::nullopt, event, payload);
  listeners_.deliver(event, payload);
}

ListenerId Application::listen(const std::string& event, EventHandler handler) {
  return listeners_.add(event, std::move(handler));
}

void Application::unlisten(ListenerId id) { listeners_.remove(id); }

void Application::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  EventSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) sink(label, event, payload);
}

void Application::set_desktop_services(MonitorSource monitor, EventLoopPoster poster) {
  std::lock_guard lock(mutex_);
  monitor_ = std::move(monitor);
  poster_ = std::move(poster);
}

std::expected<std::optional<MonitorInfo>, std::string> Application::primary_monitor() {
  MonitorSource monitor;
  {
    std::lock_guard lock(mutex_);
    monitor = monitor_;
  }
  // Without a source the answer is the same as for no display, not an error.
  if (!monitor) return std::optional<MonitorInfo>{};
  return monitor();
}

void Application::post_to_event_loop(std::function<void()> work) {
  EventLoopPoster poster;
  {
    std::lock_guard lock(mutex_);
    poster = poster_;
  }
  if (poster) {
    poster(std::move(work));
  } else {
    // Without a poster the work runs here before the call returns, so the caller must hold no lock
    // it needs.
    work();
  }
}

}  // namespace quorin
