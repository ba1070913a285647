#pragma once

#include "dispatcher.h"

namespace quorin::transcribe {

// test_vad_segmentation: the front end's check of the voice-activity detector on samples
// of its own.
void register_vad_commands(Dispatcher& dispatcher);

}  // namespace quorin::transcribe
