#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_handle.h"
#include "hotkey/recording_hotkey.h"
#include "recording/recording_state.h"

// The prompt templates' own shortcuts as the input monitor reaches them: which template a
// shortcut belongs to, and what its presses and releases do. A recording started this way
// carries the template's id to the transcription job.
namespace quorin::hotkey {

class TemplateShortcuts {
 public:
  virtual ~TemplateShortcuts() = default;
  // The id of the first template whose shortcut is `shortcut`, none, or the lookup's error.
  virtual std::expected<std::optional<std::string>, std::string> find(const std::string& shortcut) = 0;
  // The normalised shortcuts of the templates that have one.
  virtual std::expected<std::vector<std::string>, std::string> shortcuts() = 0;
  // The handlers of a press in hold mode, a press in toggle mode (both block) and a release
  // in hold mode (`done` gets its outcome).
  virtual Outcome hold_press(AppHandle& app, const std::string& id, const std::string& shortcut) = 0;
  virtual Outcome toggle(AppHandle& app, const std::string& id, const std::string& shortcut) = 0;
  virtual void hold_release(AppHandle& app, const std::string& id, const std::string& shortcut, Done done) = 0;
};

// The templates of the database, with the handlers below on the services' recording devices.
std::shared_ptr<TemplateShortcuts> stored_template_shortcuts();

// Starts a recording for the template when none runs and the gate admits the press (100 ms).
Outcome on_template_hold_press(AppHandle& app, const std::string& id, const std::string& shortcut,
                               const recording::RecordingDevices& devices);
// Starts a recording for the template, or stops the one this shortcut started; a recording
// of another shortcut is left alone.
Outcome on_template_toggle(AppHandle& app, const std::string& id, const std::string& shortcut,
                           const recording::RecordingDevices& devices);
// Once no start is pending, stops the recording this shortcut started.
void on_template_hold_release(AppHandle& app, const std::string& id, const std::string& shortcut,
                              const recording::RecordingDevices& devices, Done done);

}  // namespace quorin::hotkey
