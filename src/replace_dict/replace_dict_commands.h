#pragma once

#include "core/dispatcher.h"

namespace quorin::replace_dict {

// get_postprocess_config, save_postprocess_config.
void register_commands(Dispatcher& d);

}  // namespace quorin::replace_dict
