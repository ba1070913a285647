#pragma once

#include "core/dispatcher.h"

namespace quorin::permission {

// Microphone and accessibility permission checks of the first-run guide. Nothing needs
// granting on this platform, so the answers are constant.
void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::permission
