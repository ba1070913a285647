#pragma once

#include "core/dispatcher.h"

namespace quorin::recording {

// start_recording, stop_recording, toggle_recording (tasks) and get_recording_state.
void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::recording
