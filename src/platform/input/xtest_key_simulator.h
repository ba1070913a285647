#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/input/key_simulator.h"

namespace quorin::platform::input {

// A simulator over the XTEST extension on a connection of its own to `display` ($DISPLAY when
// none), which it closes when dropped. The keys are those of the keymap in force at its
// creation: the keycodes of Control_L, Shift_L, v and Insert. Fails without a display, without
// XTEST, or when the keymap has no such key.
std::expected<std::unique_ptr<KeySimulator>, std::string> create_xtest_key_simulator(
    const std::optional<std::string>& display = std::nullopt);

}  // namespace quorin::platform::input
