#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/devices.h"
#include "platform/input/global_shortcuts.h"
#include "recording/recording_state.h"

namespace quorin::hotkey {

class InputMonitor;
class TemplateShortcuts;

// What the hotkey handlers use besides the application handle: the global-shortcut facility,
// where stopped recordings go, the templates and the input monitor. The composition root
// builds one after the devices and hands it to the handlers and commands that need it; tests
// build one with fakes. It outlives the facility and the monitor it owns, whose threads call
// back into it. Any thread.
class Hotkeys {
 public:
  // `templates` may be none (tests that leave the templates out).
  Hotkeys(recording::RecordingSink enqueue, std::shared_ptr<TemplateShortcuts> templates);
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Connects the global-shortcut facility; a failure is logged and leaves key combinations
  // unavailable.
  void connect_global_shortcuts(const GlobalShortcutsFactory& connect);
  // The connected facility; none before the connection, after shutdown or without a display.
  std::shared_ptr<platform::input::GlobalShortcuts> shortcuts() const;

  // Where the recordings that hotkeys stop go.
  const recording::RecordingSink& enqueue() const { return enqueue_; }
  // The prompt templates' shortcuts and handlers.
  TemplateShortcuts* templates() const { return templates_.get(); }

  // Keeps the running input monitor until shutdown; `renew` is then called after every change
  // of the recording hotkey or of a template's shortcut, so that the monitor grabs what it
  // watches.
  void keep_input_monitor(std::unique_ptr<InputMonitor> monitor, std::function<void()> renew);
  // Asks the input monitor, or what a test set, to grab again what it watches.
  void hotkey_changed() const;
  void on_hotkey_changed(std::function<void()> notify);

  // Ends the input monitor and the facility's connection, before the program quits.
  void shutdown();

 private:
  const recording::RecordingSink enqueue_;
  const std::shared_ptr<TemplateShortcuts> templates_;
  // Held only to read or swap a member: what is dropped is dropped after its release, since
  // dropping the facility or the monitor waits for a thread that may be asking for them.
  mutable std::mutex mutex_;
  std::shared_ptr<platform::input::GlobalShortcuts> shortcuts_;
  std::function<void()> hotkey_changed_;
  std::unique_ptr<InputMonitor> monitor_;
};

}  // namespace quorin::hotkey
