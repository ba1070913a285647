/*
 * Turns key and button events that come through a grab into presses and releases of the recording
 * hotkey or a template. InputMonitor's thread opens the hook and feeds events to
 * InputMonitorLogic, which tracks what is held, chooses to pass or swallow, and starts the work
 * through its hooks. In toggle mode a left Alt press becomes a pending tap that acts on release;
 * other accepted presses become the active press, which lasts until its own release.
 * spawn_input_monitor ties this logic to the application state.
 */
#include "hotkey/input_monitor.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/runtime.h"
#include "hotkey/hotkey_binding.h"
#include "hotkey/hotkeys.h"
#include "hotkey/recording_hotkey.h"
#include "hotkey/template_shortcuts.h"
#include "settings/ui_settings.h"

namespace quorin::hotkey {
namespace {

constexpr const char* kTarget = "quorin_lib::hotkey::input_monitor";

using Kind = InputEvent::Kind;

bool is_press(const InputEvent& event) { return event.kind == Kind::KeyDown || event.kind == Kind::ButtonDown; }
bool is_key(const InputEvent& event) { return event.kind == Kind::KeyDown || event.kind == Kind::KeyUp; }
bool is_left_alt(const InputEvent& event) { return is_key(event) && event.left_alt; }

}  // namespace

std::optional<std::string> event_hotkey_name(const InputEvent& event) {
  if (is_key(event)) return event.left_alt ? std::optional<std::string>(kAltName) : std::nullopt;
  switch (event.code) {
    case 2: return std::string(kMouseMiddle);
    case 8: return std::string(kMouseSide1);
    case 9: return std::string(kMouseSide2);
    default: return std::nullopt;
  }
}

std::optional<GrabbedInput> grabbed_input_of(const std::string& name) {
  if (name == kAltName) return GrabbedInput::LeftAlt;
  if (name == kMouseMiddle) return GrabbedInput::MiddleButton;
  if (name == kMouseSide1) return GrabbedInput::SideButton1;
  if (name == kMouseSide2) return GrabbedInput::SideButton2;
  return std::nullopt;
}

InputMonitorLogic::InputMonitorLogic(MonitorHooks hooks) : hooks_(std::move(hooks)) {
  // The first press is accepted.
  last_accepted_ = hooks_.now() - kMonitorDebounce;
}

// A refused press does not move the time: with presses at 0, 200 and 350 ms the first is accepted,
// the second refused, and the third accepted because 350 ms have passed since the first.
bool InputMonitorLogic::debounce_accept() {
  const auto now = hooks_.now();
  if (now - last_accepted_ < kMonitorDebounce) return false;
  last_accepted_ = now;
  return true;
}

// The event being decided is already in the held sets, so for Alt the left Alt codes must be
// skipped. Alt alone gives false, Shift held with Alt gives true.
bool InputMonitorLogic::other_input_held(const std::string& name) const {
  if (!pressed_buttons_.empty()) return true;
  if (name != kAltName) return !pressed_keys_.empty();
  for (unsigned key : pressed_keys_) {
    if (!left_alt_keys_.contains(key)) return true;
  }
  return false;
}

// Sees ungrabbed events too, which is how a tap learns of ordinary keys. Repeated KeyDown events
// change nothing in a set, and KeyUp erases from both key sets so that left_alt_keys_ stays a
// subset of pressed_keys_.
void InputMonitorLogic::keep_held_sets(const InputEvent& event) {
  switch (event.kind) {
    case Kind::KeyDown:
      pressed_keys_.insert(event.code);
      if (event.left_alt) left_alt_keys_.insert(event.code);
      break;
    case Kind::KeyUp:
      pressed_keys_.erase(event.code);
      left_alt_keys_.erase(event.code);
      break;
    case Kind::ButtonDown: pressed_buttons_.insert(event.code); break;
    case Kind::ButtonUp: pressed_buttons_.erase(event.code); break;
  }
}

// The hooks are called with mutex_ held, so none of them may feed an event back in or wait for
// one. Held sets are updated first, then a pending tap is settled, then an active press, and only
// after these is a new press matched.
InputVerdict InputMonitorLogic::on_input_event(const InputEvent& event) {
  if (!is_key(event) && event.code >= 4 && event.code <= 7) return InputVerdict::Pass;  // the wheel
  std::lock_guard lock(mutex_);
  keep_held_sets(event);
  // Only an event that came through a grab can be held back; the others are just seen.
  const std::optional<std::string> name = event.grabbed ? event_hotkey_name(event) : std::nullopt;
  const bool press = is_press(event);

  // A tap acts on release because only then is it known that Alt was not part of a combination.
  // Alt down, Tab down, Tab up, Alt up sets combined at Tab, so the release clears the tap and
  // starts nothing.
  if (pending_tap_) {
    if (!press && name == pending_tap_->name) {
      if (!pending_tap_->combined && debounce_accept()) {
        hooks_.spawn_press(pending_tap_->name, pending_tap_->template_id, false);
      }
      pending_tap_.reset();
      return InputVerdict::Swallow;
    }
    if (!is_left_alt(event)) pending_tap_->combined = true;
    if (press && name == pending_tap_->name) return InputVerdict::Swallow;
  }

  // One press is followed at a time. Until its release arrives, its repeats are swallowed and
  // every other event passes, even one that would match a hotkey.
  if (active_press_) {
    if (!press && name == active_press_->name) {
      if (active_press_->hold) {
        hooks_.gate->pressed = false;
        hooks_.spawn_release(active_press_->name, active_press_->template_id);
      }
      active_press_.reset();
      return InputVerdict::Swallow;
    }
    if (press && name == active_press_->name) return InputVerdict::Swallow;
    return InputVerdict::Pass;
  }

  if (!name) return InputVerdict::Pass;
  std::optional<std::string> template_id;
  // The recording hotkey is compared first, so it wins over a template with the same shortcut. An
  // empty template_id from here on means the recording hotkey.
  if (normalized_or_same(hooks_.current_hotkey()) != *name) {
    auto found = hooks_.find_template(*name);
    if (!found) {
      logging::warn(kTarget,
                    fmt::format("[InputMonitor] 查询模板快捷键失败: source={}, error={}", *name, found.error()));
      return InputVerdict::Pass;
    }
    if (!*found) return InputVerdict::Pass;
    template_id = **found;
  }
  // A release gets here when no tap or active press claimed it, for example after a press that the
  // debounce refused.
  if (!press) return is_key(event) ? InputVerdict::Swallow : InputVerdict::Pass;

  // Read once per press and kept in ActivePress, so changing the mode while the input is held does
  // not alter how its release is treated.
  const bool hold = hooks_.hold_to_record();
  if (is_key(event) && !hold) {
    // Something already held counts at once: with Shift down before Alt, the tap is combined from
    // the start.
    pending_tap_ = PendingTap{*name, template_id, other_input_held(*name)};
    return InputVerdict::Swallow;
  }
  if (!debounce_accept()) return InputVerdict::Swallow;
  // A key is only monitored in hold mode here; a button may be in either.
  const bool press_holds = is_key(event) || hold;
  // Set before the start task runs, so that the release waits for it.
  if (press_holds) hooks_.gate->start_pending = true;
  hooks_.spawn_press(*name, template_id, press_holds);
  active_press_ = ActivePress{*name, template_id, press_holds};
  return InputVerdict::Swallow;
}

InputMonitor::InputMonitor(platform::input::InputHookFactory factory, std::shared_ptr<InputMonitorLogic> logic,
                           std::function<std::set<GrabbedInput>()> wanted, std::chrono::milliseconds retry)
    : factory_(std::move(factory)), logic_(std::move(logic)), wanted_(std::move(wanted)), retry_(retry) {
  // Started in the body, when all members are built, since run() uses them from the new thread.
  thread_ = std::thread([this] { run(); });
}

// A hook published by run() is stopped here. One still being opened is not, but run() looks at
// stopping_ under the same lock before publishing it. The join comes after the unlock because
// run() needs the mutex to finish.
InputMonitor::~InputMonitor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (hook_) hook_->stop();
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// With no hook open there is nothing to renew; the next opening asks wanted_ for its grabs itself.
// The shared copy keeps the hook alive if run() drops it meanwhile.
void InputMonitor::renew_grabs() {
  std::shared_ptr<platform::input::InputHook> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook->set_grabs(wanted_());
}

void InputMonitor::run() {
  logging::info(kTarget, "[InputMonitor] 全局输入监听线程已启动 (Block/Grab Mode)");
  std::shared_ptr<InputMonitorLogic> logic = logic_;
  // Captures its own share of the logic rather than this, so the logic lives as long as the hook
  // keeps the handler.
  auto handler = [logic](const InputEvent& event) { return logic->on_input_event(event); };
  while (true) {
    std::string failure;
    auto hook = factory_(handler, wanted_());
    if (hook) {
      std::shared_ptr<platform::input::InputHook> running = std::move(*hook);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        hook_ = running;
      }
      failure = running->wait_ended();
      std::lock_guard lock(mutex_);
      hook_.reset();
      if (stopping_) return;
    } else {
      failure = hook.error();
    }
    logging::error(kTarget, fmt::format("[InputMonitor] 监听线程错误: {}，将尝试重启", failure));
    std::unique_lock lock(mutex_);
    // The wait doubles as the pause before reopening and as the exit: it returns true as soon as
    // stopping_ is set, otherwise the loop opens a new hook after retry_.
    if (stop_cv_.wait_for(lock, retry_, [this] { return stopping_; })) return;
  }
}

// Key combinations yield no input here. Recording hotkey "Alt" with a template on "MouseSide1"
// gives LeftAlt and SideButton1, and shared inputs appear once. If the templates cannot be read,
// the recording hotkey's input is still returned.
std::set<GrabbedInput> monitored_inputs(AppHandle& app, const Hotkeys& hotkeys) {
  std::set<GrabbedInput> inputs;
  if (auto input = grabbed_input_of(normalized_or_same(app.state().current_hotkey.get()))) inputs.insert(*input);
  if (auto* templates = hotkeys.templates()) {
    if (auto shortcuts = templates->shortcuts()) {
      for (const std::string& shortcut : *shortcuts) {
        if (auto input = grabbed_input_of(shortcut)) inputs.insert(*input);
      }
    } else {
      logging::warn(kTarget, "[InputMonitor] 读取模板快捷键失败: " + shortcuts.error());
    }
  }
  return inputs;
}

namespace {

// Clears start_pending once the start has ended, whether it succeeded or failed, since a release
// may be waiting on it.
void monitor_press_task(AppHandle& app, Hotkeys& hotkeys, const std::string& name,
                        const std::optional<std::string>& template_id, bool hold) {
  if (template_id) {
    auto done = hotkeys.templates()->pressed(app, hotkeys, *template_id, name, hold);
    if (hold) app.state().hotkey_gate->start_pending = false;
    if (!done) logging::error(kTarget, "[InputMonitor] 模板快捷键触发失败: " + done.error());
    return;
  }
  Outcome done;
  if (hold) {
    done = handle_hotkey_start(app, name);
    app.state().hotkey_gate->start_pending = false;
  } else {
    done = handle_hotkey_toggle(app, hotkeys, name);
  }
  if (!done) logging::error(kTarget, "[InputMonitor] 录音快捷键触发失败: " + done.error());
}

void monitor_release_task(AppHandle& app, Hotkeys& hotkeys, const std::string& name,
                          const std::optional<std::string>& template_id) {
  if (template_id) {
    hotkeys.templates()->released(app, hotkeys, *template_id, name, [](Outcome done) {
      if (!done) logging::error(kTarget, "[InputMonitor] 模板快捷键释放处理失败: " + done.error());
    });
    return;
  }
  handle_hotkey_stop(app, hotkeys, [](Outcome done) {
    if (!done) logging::error(kTarget, "[InputMonitor] 停止录音失败: " + done.error());
  });
}

}  // namespace

void spawn_input_monitor(AppHandle& app, Hotkeys& hotkeys) {
  // Plain pointers go into the hooks and into detached tasks, so both objects must outlive the
  // monitor's thread and those tasks.
  AppHandle* handle = &app;
  Hotkeys* owner = &hotkeys;
  MonitorHooks hooks{
      app.state().hotkey_gate,
      [handle] { return handle->state().current_hotkey.get(); },
      [owner](const std::string& name) { return owner->templates()->find(name); },
      [] { return settings::load_ui_settings().hold_to_record; },
      [handle, owner](const std::string& name, const std::optional<std::string>& template_id, bool hold) {
        // Starts open the microphone: blocking work.
        rt::spawn_blocking_detached(
            [handle, owner, name, template_id, hold] { monitor_press_task(*handle, *owner, name, template_id, hold); });
      },
      [handle, owner](const std::string& name, const std::optional<std::string>& template_id) {
        // Runs on the hook's thread, under the logic's lock; for the recording hotkey the wait and
        // the stop are handed to timers and workers.
        monitor_release_task(*handle, *owner, name, template_id);
      },
      [] { return std::chrono::steady_clock::now(); },
  };
  auto monitor =
      std::make_unique<InputMonitor>(app.devices().input_hook, std::make_shared<InputMonitorLogic>(std::move(hooks)),
                                     [handle, owner] { return monitored_inputs(*handle, *owner); });
  InputMonitor* running = monitor.get();
  hotkeys.keep_input_monitor(std::move(monitor), [running] { running->renew_grabs(); });
}

}  // namespace quorin::hotkey
