#pragma once

#include "core/dispatcher.h"

namespace quorin::usage_stats {

// get_usage_stats.
void register_commands(Dispatcher& d);

}  // namespace quorin::usage_stats
