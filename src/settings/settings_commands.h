#pragma once

#include "dispatcher.h"

namespace quorin::settings {

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::settings
