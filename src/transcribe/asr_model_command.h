#pragma once

#include "dispatcher.h"

namespace quorin::transcribe {

// set_asr_model_type, get_asr_engine_status, get_available_asr_models, get_current_asr_model_type,
// is_asr_model_downloaded.
void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::transcribe
