#pragma once

#include <functional>
#include <memory>

#include "platform/input/global_shortcuts.h"
#include "recording/recording_state.h"

// The facilities that the hotkey handlers of this process use. Start-up sets them once the
// display is open; tests put fakes in their place. Any thread.
namespace quorin::hotkey {

class TemplateShortcuts;

struct HotkeyServices {
  // The global-shortcut facility; none without a display.
  std::shared_ptr<platform::input::GlobalShortcuts> shortcuts;
  recording::RecordingDevices devices;
  // The prompt templates' shortcuts and handlers.
  std::shared_ptr<TemplateShortcuts> templates;
  // Called after the recording hotkey changed, so that the input monitor grabs what it watches.
  std::function<void()> hotkey_changed;
};

// The services in force: by default no facility, the system's recording devices and the
// templates of the database.
HotkeyServices services();
void set_services(HotkeyServices replacement);
// Back to the defaults (tests).
void reset_services();

// Connects the global-shortcut facility to the X display ($DISPLAY); a failure is logged and
// leaves key combinations unavailable.
void connect_global_shortcuts();
// Ends the input monitor and the facility's connection, before the program quits.
void shutdown_hotkeys();

}  // namespace quorin::hotkey
