#pragma once

#include <expected>
#include <string>

#include "core/app_handle.h"
#include "core/dispatcher.h"
#include "settings/ui_settings.h"

namespace quorin::window {

std::expected<void, std::string> toggle_window_visibility(AppHandle& app, const std::string& label);
std::expected<void, std::string> show_window(AppHandle& app, const std::string& label);
std::expected<void, std::string> hide_window(AppHandle& app, const std::string& label);
std::expected<void, std::string> minimize_window(AppHandle& app, const std::string& label);

std::expected<bool, std::string> get_autostart_enabled();
// Answers true on success (not the new state).
std::expected<bool, std::string> set_autostart_enabled(bool enabled);

// Each saves UiSettings, then refreshes and announces the settings snapshot; only the save
// can fail.
std::expected<void, std::string> set_floating_ball_enabled(AppHandle& app, bool enabled);
std::expected<void, std::string> set_mute_on_recording(AppHandle& app, bool enabled);
std::expected<void, std::string> save_ui_settings_command(AppHandle& app, const settings::UiSettings& settings);

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::window
