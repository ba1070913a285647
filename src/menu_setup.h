#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "platform/app/tray.h"

namespace quorin {

// Ends the application with this exit code.
using ExitApp = std::function<void(int code)>;

// Builds the menu items, the menu and the icon (the application's default window icon).
// No tray host on the desktop is no error: the icon simply is not shown.
std::expected<std::unique_ptr<platform::Tray>, std::string> create_tray(AppHandle& app, ExitApp exit);

void on_tray_menu_event(AppHandle& app, std::string_view id, const ExitApp& exit);

void on_tray_icon_event(AppHandle& app, const platform::TrayIconEvent& event);

void show_widget_window(AppHandle& app);
void show_settings_tab(AppHandle& app, const std::string& tab);
void show_onboarding_window(AppHandle& app);

}  // namespace quorin
