#pragma once

#include "core/app_state.h"

namespace quorin::settings {

// The first refresh of the settings snapshot at start (version 1), without an event.
void startup_bootstrap(AppState& state);

}  // namespace quorin::settings
