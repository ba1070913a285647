#pragma once

#include <string_view>

namespace quorin::desktop {

// The grant of framework operations ("plugin:<name>|<command>") to the pages: one table
// for the windows "floating_ball", "main", "onboarding", "settings" and "widget", valid
// only for our own embedded page. Read-only, so it needs no lock.
bool plugin_operation_granted(std::string_view key, std::string_view window_label, bool local_page);

// Our own origin: the only pages that may use the bridge at all.
inline constexpr std::string_view kAppOrigin = "quorin://localhost";
bool is_app_origin(std::string_view uri);

// The address checks of the shell and opener operations.
bool shell_open_allowed(std::string_view target);
bool opener_url_allowed(std::string_view url);

}  // namespace quorin::desktop
