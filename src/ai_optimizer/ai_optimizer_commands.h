#pragma once

#include "core/dispatcher.h"

// The AI commands: `get_ai_settings` and `save_ai_settings_command` (short, on the event-loop
// thread); `add_prompt`, `update_prompt` and `delete_prompt` on the settings' prompt list;
// `ai_summary`, `ai_correction` and `test_api_key`, which wait for a provider (runtime tasks).
namespace quorin::ai_optimizer {

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::ai_optimizer
