#pragma once

#include "core/dispatcher.h"

// The prompt template commands: `list_prompt_templates`, `get_prompt_template` and
// `validate_prompt_shortcut` (short, on the event-loop thread), and
// `create_prompt_template`, `update_prompt_template` and `delete_prompt_template` (runtime
// tasks). Failures are plain texts.
namespace quorin::prompt_template {

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::prompt_template
