/*
 * Holds the facility, the input monitor and its renewal call behind one mutex for the handlers
 * that share them. Members are swapped or copied under the lock, and whatever is dropped or called
 * is handled after the unlock. Shutdown also runs from the destructor, and a second run finds
 * nothing left to end.
 */
#include "hotkey/hotkeys.h"

#include "common/log.h"
#include "hotkey/input_monitor.h"
#include "hotkey/template_shortcuts.h"

namespace quorin::hotkey {

Hotkeys::Hotkeys(recording::RecordingSink enqueue, std::shared_ptr<TemplateShortcuts> templates)
    : enqueue_(std::move(enqueue)), templates_(std::move(templates)) {}

Hotkeys::~Hotkeys() { shutdown(); }

void Hotkeys::connect_global_shortcuts(const GlobalShortcutsFactory& connect) {
  auto facility = connect();
  if (!facility) {
    logging::error("quorin_lib::hotkey", "[快捷键] 全局快捷键服务启动失败: " + facility.error());
    return;
  }
  // Must stay above the lock: locals are destroyed in reverse order, so the previous facility goes
  // only after the unlock.
  std::shared_ptr<platform::input::GlobalShortcuts> old = std::move(*facility);
  std::lock_guard lock(mutex_);
  shortcuts_.swap(old);
}

std::shared_ptr<platform::input::GlobalShortcuts> Hotkeys::shortcuts() const {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}

void Hotkeys::keep_input_monitor(std::unique_ptr<InputMonitor> monitor, std::function<void()> renew) {
  std::unique_ptr<InputMonitor> old = std::move(monitor);
  std::lock_guard lock(mutex_);
  monitor_.swap(old);
  hotkey_changed_ = std::move(renew);
}

void Hotkeys::hotkey_changed() const {
  // Called on a copy outside the lock, so the callee may use this object's other methods without
  // deadlock.
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    notify = hotkey_changed_;
  }
  if (notify) notify();
}

void Hotkeys::on_hotkey_changed(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  hotkey_changed_ = std::move(notify);
}

// The monitor ends first: its events would otherwise still reach the facility's hotkeys.
void Hotkeys::shutdown() {
  std::unique_ptr<InputMonitor> monitor;
  {
    std::lock_guard lock(mutex_);
    hotkey_changed_ = nullptr;
    monitor = std::move(monitor_);
  }
  monitor.reset();
  std::shared_ptr<platform::input::GlobalShortcuts> shortcuts;
  std::lock_guard lock(mutex_);
  shortcuts.swap(shortcuts_);
}

}  // namespace quorin::hotkey
