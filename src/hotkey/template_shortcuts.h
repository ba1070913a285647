#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "hotkey/recording_hotkey.h"
#include "platform/input/global_shortcuts.h"
#include "prompt_template/shortcut_channel.h"

// The prompt templates' own shortcuts: what their presses and releases do, and how they
// reach them (a key combination through the global-shortcut facility, a mouse button or Alt
// alone through the input monitor). A recording started this way belongs to the shortcut
// that started it and carries the template's id to the transcription job.
//
// Threads: the facility's handler runs on its thread and only spawns work; presses run on
// the blocking pool, since a start opens the microphone; a hold-mode release first waits, on
// timers of the task pool, for a start still under way. `is_recording`, `active_template_id`
// and `active_template_shortcut` are each locked only for one read or write.
namespace quorin::hotkey {

// How the input monitor reaches the templates.
class TemplateShortcuts {
 public:
  virtual ~TemplateShortcuts() = default;
  // The id of the first template whose shortcut is `shortcut`, none, or the lookup's error.
  virtual std::expected<std::optional<std::string>, std::string> find(const std::string& shortcut) = 0;
  // The normalised shortcuts of the templates that have one.
  virtual std::expected<std::vector<std::string>, std::string> shortcuts() = 0;
  // A press in hold or toggle mode (blocks), and a release in hold mode (`done` gets its outcome).
  virtual Outcome pressed(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut,
                          bool hold) = 0;
  virtual void released(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut,
                        Done done) = 0;
};

// The templates of the database, with the handlers below.
std::shared_ptr<TemplateShortcuts> stored_template_shortcuts();

// The hotkey notation and the global-shortcut facility of `hotkeys`, as the templates module
// registers its shortcuts through them.
std::shared_ptr<prompt_template::ShortcutChannel> template_shortcut_channel(std::shared_ptr<Hotkeys> hotkeys);

// The facility's handler of a template's combination: the mode is read from the settings
// file at every event; presses and hold-mode releases run as tasks, whose failures are logged.
void template_shortcut_handler(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut,
                               platform::input::ShortcutState state);

// A press: `on_template_hold_press` in hold mode, else `on_template_toggle`.
Outcome on_template_shortcut_pressed(AppHandle& app, Hotkeys& hotkeys, const std::string& id,
                                     const std::string& shortcut, bool hold);
// A hold-mode release: `on_template_hold_release`.
void on_template_shortcut_released(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut,
                                   Done done);

// Starts a recording for the template when none runs and the gate admits the press (100 ms).
Outcome on_template_hold_press(AppHandle& app, const std::string& id, const std::string& shortcut);
// Starts a recording for the template, or stops the one this shortcut started; a recording
// of another shortcut is left alone.
Outcome on_template_toggle(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut);
// Once no start is pending (at most 2 s), stops the recording this shortcut started.
void on_template_hold_release(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut,
                              Done done);

}  // namespace quorin::hotkey
