#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "settings/ui_settings.h"

namespace quorin::settings {

const char* on_off_text(bool enabled);

// Saves one switch of the settings file, logs `saved_line` at `target`, runs `action`,
// then refreshes and announces the settings snapshot. A failed save ends it with the
// save's text before anything else happens.
std::expected<void, std::string> save_switch(AppHandle& app, bool UiSettings::* member, bool enabled,
                                             const char* target, std::string_view saved_line, std::string_view trigger,
                                             const std::function<void()>& action = {});

}  // namespace quorin::settings
