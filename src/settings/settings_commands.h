/*
 * Declares the function that adds the settings commands to a dispatcher.
 */
#pragma once

#include "core/dispatcher.h"

namespace quorin::settings {

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::settings
