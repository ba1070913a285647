#pragma once

#include "core/dispatcher.h"

namespace quorin {

// Registers every command whose body exists.
void register_all_commands(Dispatcher& dispatcher);

}  // namespace quorin
