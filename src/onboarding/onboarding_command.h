#pragma once

#include <expected>
#include <string>

#include "dispatcher.h"

namespace quorin::onboarding {

// True while ui_settings.json does not exist; the file is neither read nor parsed.
std::expected<bool, std::string> check_is_first_launch();

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::onboarding
