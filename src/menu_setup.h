#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/dispatcher.h"
#include "desktop/tray.h"

namespace quorin {

// Ends the application with this exit code.
using ExitApp = std::function<void(int code)>;

// Builds the menu items, the menu and the icon (the application's default window icon).
// No tray host on the desktop is no error: the icon simply is not shown.
std::expected<std::unique_ptr<desktop::Tray>, std::string> create_tray(AppHandle& app, ExitApp quit_app);

void on_tray_menu_event(AppHandle& app, std::string_view id, const ExitApp& quit_app);

void on_tray_icon_event(AppHandle& app, const desktop::TrayIconEvent& event);

// What the widget asks about the tray, so that Quorin stays within reach where no tray
// shows its icon: get_tray_status -> {"hostFound": bool} (true until the tray is made), and
// quit_app, the widget's own 退出 for that case. `tray` answers the tray made by the set-up.
// Both run on the event-loop thread.
void register_tray_commands(Dispatcher& d, std::function<const desktop::Tray*()> tray, ExitApp quit_app);

void show_widget_window(AppHandle& app);
void show_settings_tab(AppHandle& app, const std::string& tab);
void show_onboarding_window(AppHandle& app);

}  // namespace quorin
