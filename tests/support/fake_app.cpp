/*
 * Stands in for the application and its windows, keeping what the code under test did so that a
 * test can read it back. Window operations pass through record, which logs the call and then fails
 * or succeeds as scripted. FakeApp logs events and hands out windows added beforehand by label.
 * Each class guards its records with its own mutex, and the readers return copies.
 */
#include "support/fake_app.h"

#include <fmt/format.h>

namespace quorin::test {

// The call is logged before the failure check, so a failed attempt still shows in calls(), but it
// leaves visible_ as it was.
std::expected<void, std::string> FakeWindow::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
  if (failure_) return std::unexpected(*failure_);
  if (call == "show") visible_ = true;
  if (call == "hide") visible_ = false;
  return {};
}

std::expected<bool, std::string> FakeWindow::is_visible() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return visible_;
}
std::expected<void, std::string> FakeWindow::show() { return record("show"); }
std::expected<void, std::string> FakeWindow::hide() { return record("hide"); }
std::expected<void, std::string> FakeWindow::set_focus() { return record("set_focus"); }
std::expected<void, std::string> FakeWindow::unminimize() { return record("unminimize"); }
std::expected<void, std::string> FakeWindow::minimize() { return record("minimize"); }
std::expected<void, std::string> FakeWindow::set_skip_taskbar(bool skip) {
  return record(skip ? "set_skip_taskbar(true)" : "set_skip_taskbar(false)");
}

std::expected<void, std::string> FakeWindow::set_position(double x, double y) {
  // The fixed format makes calls comparable as text: 12 and 7.5 give "set_position(12.0,7.5)".
  return record(fmt::format("set_position({:.1f},{:.1f})", x, y));
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
bool FakeWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
void FakeWindow::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::shared_ptr<Window> FakeApp::get_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void FakeApp::emit(const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(EmittedEvent{std::nullopt, event, payload});
  }
  // Delivered after the lock is released, so a handler may call emit or events() on this app
  // without deadlocking on mutex_.
  listeners_.deliver(event, payload);
}

ListenerId FakeApp::listen(const std::string& event, EventHandler handler) {
  return listeners_.add(event, std::move(handler));
}

void FakeApp::unlisten(ListenerId id) { listeners_.remove(id); }

// Only recorded: unlike emit, it does not reach the listeners.
void FakeApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(EmittedEvent{label, event, payload});
}

std::expected<std::optional<MonitorInfo>, std::string> FakeApp::primary_monitor() {
  std::lock_guard lock(mutex_);
  return monitor_;
}

void FakeApp::set_primary_monitor(std::expected<std::optional<MonitorInfo>, std::string> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = std::move(monitor);
}

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label) {
  auto w = std::make_shared<FakeWindow>(label);
  std::lock_guard lock(mutex_);
  // A repeated label replaces the window in the map; holders of the earlier one keep it alive.
  windows_[label] = w;
  return w;
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace quorin::test
