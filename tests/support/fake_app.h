#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/dispatcher.h"
#include "support/fake_devices.h"

namespace quorin::test {

// A window that records the operations made on it.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  std::expected<bool, std::string> is_visible() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> set_skip_taskbar(bool skip) override;
  // Recorded as "set_position(x,y)" with one decimal.
  std::expected<void, std::string> set_position(double x, double y) override;

  std::vector<std::string> calls() const;
  bool visible() const;
  // Makes every following operation fail with this text.
  void fail_with(std::string text);

 private:
  std::expected<void, std::string> record(std::string call);
  mutable std::mutex mutex_;
  std::string label_;
  std::vector<std::string> calls_;
  bool visible_ = false;
  std::optional<std::string> failure_;
};

struct EmittedEvent {
  std::optional<std::string> label;  // empty: to every window
  std::string event;
  Json payload;
};

// Records every event; `emit` also reaches the back-end listeners, as in the program. Its
// devices are the fakes of `fake_devices()`.
class FakeApp : public AppHandle {
 public:
  AppState& state() override { return state_; }
  const Devices& devices() override { return fake_devices_.devices(); }
  std::shared_ptr<Window> get_window(const std::string& label) override;
  void emit(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  ListenerId listen(const std::string& event, EventHandler handler) override;
  void unlisten(ListenerId id) override;
  std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() override;
  // Runs the work at once, on the calling thread.
  void post_to_event_loop(std::function<void()> work) override { work(); }

  FakeDevices& fake_devices() { return fake_devices_; }
  std::shared_ptr<FakeWindow> add_window(const std::string& label);
  std::vector<EmittedEvent> events() const;
  // What primary_monitor answers; none by default.
  void set_primary_monitor(std::expected<std::optional<MonitorInfo>, std::string> monitor);

 private:
  AppState state_;
  FakeDevices fake_devices_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<EmittedEvent> events_;
  EventListeners listeners_;
  std::expected<std::optional<MonitorInfo>, std::string> monitor_ = std::optional<MonitorInfo>{};
};

}  // namespace quorin::test
