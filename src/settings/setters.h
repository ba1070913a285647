#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "settings/settings_state.h"

namespace quorin::settings {

// Saves the filler-word switch, then refreshes and announces the snapshot. A failed save
// returns its error text and changes nothing else.
std::expected<SettingsState, std::string> set_filter_filler_words(AppHandle& app, bool enabled);

// Saves the data-set switch and, when given, the data-set folder setting; then refreshes
// and announces the snapshot. A failed save returns its error text and changes nothing else.
std::expected<SettingsState, std::string> set_dataset_settings(AppHandle& app, bool save_dataset,
                                                               const std::optional<std::string>& dataset_dir);

}  // namespace quorin::settings
