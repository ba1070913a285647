#pragma once

#include "dispatcher.h"

// The AI settings commands: `get_ai_settings` and `save_ai_settings_command`, short and
// run on the event-loop thread.
namespace quorin::ai_optimizer {

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::ai_optimizer
