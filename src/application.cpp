/*
 * Keeps the windows by label, the event sink and the desktop hooks under one mutex. Callables are
 * copied under the lock and called after its release. Without a sink events are dropped, and
 * without a poster work runs at once on the caller's thread.
 */
#include "application.h"

namespace quorin {

Application::Application() : dispatcher_(*this) {}

std::shared_ptr<Window> Application::get_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void Application::add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(mutex_);
  // std::move is only a cast here: the pointer moves in the assignment, after label() was read. A
  // window with the same label is replaced.
  windows_[window->label()] = std::move(window);
}

void Application::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void Application::set_event_sink(EventSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void Application::emit(const std::string& event, const Json& payload) {
  EventSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  // No label means every window. The lock is already released, so a sink may call get_window
  // without deadlock.
  if (sink) sink(std::nullopt, event, payload);
}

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
  // Having no monitor source is a success with an empty value, not an error.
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
    work();
  }
}

}  // namespace quorin
