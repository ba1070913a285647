#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/app_handle.h"
#include "platform/input/input_hook.h"

// The input monitor: the hotkeys that the global-shortcut facility cannot take (the left Alt
// key alone, the middle and side mouse buttons), for the recording hotkey and for template
// shortcuts. It sees every key and button event through the input hook; a press or release
// of a monitored name that matches the recording hotkey or a template is acted upon and
// swallowed, every other event passes.
namespace quorin::hotkey {

using platform::input::GrabbedInput;
using platform::input::InputEvent;
using platform::input::InputVerdict;

inline constexpr std::chrono::milliseconds kMonitorDebounce{300};
inline constexpr const char* kAltName = "Alt";

// "Alt" for the left Alt key, "MouseMiddle", "MouseSide1" and "MouseSide2" for buttons 2, 8
// and 9; none for every other event.
std::optional<std::string> event_hotkey_name(const InputEvent& event);

// The grabbed input of a monitored name ("Alt", "MouseMiddle"...), none for other hotkeys.
std::optional<GrabbedInput> grabbed_input_of(const std::string& name);

// What the monitor's decisions reach outside: the recording hotkey, the templates, the mode,
// the press and release tasks, the gate and the clock.
struct MonitorHooks {
  std::shared_ptr<HotkeyGate> gate;
  std::function<std::string()> current_hotkey;
  std::function<std::expected<std::optional<std::string>, std::string>(const std::string&)> find_template;
  std::function<bool()> hold_to_record;
  std::function<void(const std::string& name, std::optional<std::string> template_id, bool hold)> spawn_press;
  std::function<void(const std::string& name, std::optional<std::string> template_id)> spawn_release;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The monitor's state and its decision for one event. Events come one at a time from the
// hook's thread; the state lock is held for the whole of one decision.
class InputMonitorLogic {
 public:
  explicit InputMonitorLogic(MonitorHooks hooks);
  InputVerdict on_input_event(const InputEvent& event);

 private:
  struct ActivePress {
    std::string name;
    std::optional<std::string> template_id;
    bool hold;
  };
  struct PendingTap {
    std::string name;
    std::optional<std::string> template_id;
    bool combined;
  };

  bool debounce_accept();
  bool other_input_held(const std::string& name) const;
  void keep_held_sets(const InputEvent& event);

  MonitorHooks hooks_;
  std::mutex mutex_;
  std::set<unsigned> pressed_keys_;
  std::set<unsigned> left_alt_keys_;  // the codes of pressed_keys_ that are the left Alt key
  std::set<unsigned> pressed_buttons_;
  std::optional<ActivePress> active_press_;
  std::optional<PendingTap> pending_tap_;
  std::chrono::steady_clock::time_point last_accepted_;
};

// The monitor's thread: opens the hook with the grabs that `wanted` names and keeps it
// running; a hook that cannot be opened or stops working is logged and opened again after
// `retry`.
class InputMonitor {
 public:
  InputMonitor(platform::input::InputHookFactory factory, std::shared_ptr<InputMonitorLogic> logic,
               std::function<std::set<GrabbedInput>()> wanted,
               std::chrono::milliseconds retry = std::chrono::milliseconds(1000));
  ~InputMonitor();
  InputMonitor(const InputMonitor&) = delete;
  InputMonitor& operator=(const InputMonitor&) = delete;

  // Grabs again what `wanted` names now. Any thread; does not wait.
  void renew_grabs();

 private:
  void run();

  platform::input::InputHookFactory factory_;
  std::shared_ptr<InputMonitorLogic> logic_;
  std::function<std::set<GrabbedInput>()> wanted_;
  std::chrono::milliseconds retry_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::shared_ptr<platform::input::InputHook> hook_;
  std::thread thread_;
};

class Hotkeys;

// The inputs to grab: those of the recording hotkey and of the templates' shortcuts.
std::set<GrabbedInput> monitored_inputs(AppHandle& app, const Hotkeys& hotkeys);

// Starts a monitor on the input hook of the handle's devices with the real handlers, kept by
// `hotkeys` until its shutdown, and has hotkey changes renew its grabs. Returns at once; the
// thread keeps retrying by itself.
void spawn_input_monitor(AppHandle& app, Hotkeys& hotkeys);

}  // namespace quorin::hotkey
