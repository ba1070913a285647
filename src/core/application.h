#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "core/dispatcher.h"

namespace quorin {

// The application handle of the running program: the state, the devices, the command
// dispatcher, the windows the desktop layer created and the sink that carries events to the
// pages. The composition root makes the devices and registers the commands; an application
// made without devices (tests that use none) has an empty record.
class Application : public AppHandle {
 public:
  explicit Application(Devices devices = {});

  AppState& state() override { return state_; }
  const Devices& devices() override { return devices_; }
  std::shared_ptr<Window> get_window(const std::string& label) override;
  void emit(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  ListenerId listen(const std::string& event, EventHandler handler) override;
  void unlisten(ListenerId id) override;
  std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() override;
  void post_to_event_loop(std::function<void()> work) override;

  Dispatcher& dispatcher() { return dispatcher_; }

  void add_window(std::shared_ptr<Window> window);
  // Forgets a window that no longer exists (closed for good).
  void remove_window(const std::string& label);

  // Delivers one event: to every window when `label` is empty, else to that window.
  using EventSink =
      std::function<void(const std::optional<std::string>& label, const std::string& event, const Json& payload)>;
  void set_event_sink(EventSink sink);

  // What the desktop layer supplies: the monitor query and the queue of the event loop.
  // Without a desktop there is no monitor and queued work runs at once.
  using MonitorSource = std::function<std::expected<std::optional<MonitorInfo>, std::string>()>;
  using EventLoopPoster = std::function<void(std::function<void()>)>;
  void set_desktop_services(MonitorSource monitor, EventLoopPoster poster);

 private:
  AppState state_;
  const Devices devices_;
  Dispatcher dispatcher_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  EventSink sink_;
  EventListeners listeners_;
  MonitorSource monitor_;
  EventLoopPoster poster_;
};

}  // namespace quorin
