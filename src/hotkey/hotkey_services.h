#pragma once

#include <functional>
#include <memory>

#include "platform/input/global_shortcuts.h"
#include "recording/recording_state.h"

// What the hotkey handlers of this process use besides the application handle: the connected
// global-shortcut facility, where stopped recordings go, the templates and the input monitor's
// renewal. Start-up connects the facility once the display is open; tests put fakes in place.
// Any thread.
namespace quorin::hotkey {

class TemplateShortcuts;

struct HotkeyServices {
  // The global-shortcut facility, connected from the handle's devices; none without a display.
  std::shared_ptr<platform::input::GlobalShortcuts> shortcuts;
  // Where the recordings that hotkeys stop go.
  recording::RecordingSink enqueue;
  // The prompt templates' shortcuts and handlers.
  std::shared_ptr<TemplateShortcuts> templates;
  // Called after the recording hotkey changed, so that the input monitor grabs what it watches.
  std::function<void()> hotkey_changed;
};

// The services in force: by default no facility, the transcription queue and the templates of
// the database.
HotkeyServices services();
void set_services(HotkeyServices replacement);
// Back to the defaults (tests).
void reset_services();

// Connects the global-shortcut facility of the handle's devices; a failure is logged and
// leaves key combinations unavailable.
void connect_global_shortcuts(AppHandle& app);
// Ends the input monitor and the facility's connection, before the program quits.
void shutdown_hotkeys();

}  // namespace quorin::hotkey
