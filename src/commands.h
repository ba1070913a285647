#pragma once

#include <memory>

#include "core/dispatcher.h"
#include "hotkey/hotkeys.h"

namespace quorin {

// Registers every command whose body exists; the hotkey commands and the templates' shortcuts
// act through `hotkeys`.
void register_all_commands(Dispatcher& dispatcher, const std::shared_ptr<hotkey::Hotkeys>& hotkeys);

}  // namespace quorin
