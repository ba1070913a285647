#pragma once

#include "core/dispatcher.h"

namespace quorin::transcribe {

// The model choice and engine status, the hotword list and the voice-activity check.
void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::transcribe
