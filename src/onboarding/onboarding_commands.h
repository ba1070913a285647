#pragma once

#include <expected>
#include <string>

#include "core/dispatcher.h"

namespace quorin::onboarding {

// True while ui_settings.json does not exist; the file is neither read nor parsed.
std::expected<bool, std::string> check_is_first_launch();

// Writes the default settings when ui_settings.json does not exist yet (an existing file,
// even an invalid one, is left alone) and hides the guide window.
std::expected<void, std::string> complete_onboarding(AppHandle& app);

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::onboarding
