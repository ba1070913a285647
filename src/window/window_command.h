/*
 * Declares the operations that toggle, show, hide and minimize a window found by its label, the
 * autostart query and switch, and the function that registers commands on a dispatcher; failures
 * come back as text.
 */
#pragma once

#include <expected>
#include <string>

#include "app_handle.h"
#include "dispatcher.h"

namespace quorin::window {

std::expected<void, std::string> toggle_window_visibility(AppHandle& app, const std::string& label);
std::expected<void, std::string> show_window(AppHandle& app, const std::string& label);
std::expected<void, std::string> hide_window(AppHandle& app, const std::string& label);
std::expected<void, std::string> minimize_window(AppHandle& app, const std::string& label);

std::expected<bool, std::string> get_autostart_enabled();
// Answers true on success (not the new state).
std::expected<bool, std::string> set_autostart_enabled(bool enabled);

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::window
