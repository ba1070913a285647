#pragma once

#include <string_view>

#include "core/app_handle.h"
#include "settings/settings_state.h"

namespace quorin::settings {

// Loads the settings file and writes its switches into AppState under the refresh lock,
// raising the snapshot version by one. Logs the refresh; emits nothing.
SettingsState refresh_settings_snapshot(AppState& state, std::string_view trigger);

// The refresh, then "settings-state-updated" with the snapshot to every window.
SettingsState refresh_and_emit_settings(AppHandle& app, std::string_view trigger);

}  // namespace quorin::settings
