#pragma once

#include <cstdint>

#include "common/json.h"
#include "core/app_state.h"
#include "settings/ui_settings.h"

namespace quorin::settings {

// The settings snapshot sent to the pages: the switches as stored, as applied (always the
// same values) and the number of refreshes since start.
struct SettingsState {
  SettingsFlags preference;
  SettingsFlags effective;
  uint64_t snapshot_version = 0;

  bool operator==(const SettingsState&) const = default;
};

// The nine switches taken from the same-named members of the settings.
SettingsFlags flags_from_ui_settings(const UiSettings& settings);

Json to_json(const SettingsFlags& flags);
Json to_json(const SettingsState& state);

// The current snapshot from a fresh load of the settings file and the current version;
// writes nothing.
SettingsState get_system_settings_snapshot(const AppState& state);

}  // namespace quorin::settings
