#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/input/key_simulator.h"

namespace quorin::platform::input {

// A simulator over the XTEST extension on a connection of its own to `display` ($DISPLAY when
// none). The connection, with the keycodes of Control_L, Shift_L, v and Insert and the
// modifier keys, is kept for the next simulator on the same display when this one is
// dropped, so a paste does not connect and ask the server again; a keymap change since then
// (MappingNotify) has the keycodes asked again, and a lost connection is replaced. Fails
// without a display, without XTEST, or when the keymap has no such key.
std::expected<std::unique_ptr<KeySimulator>, std::string> create_xtest_key_simulator(
    const std::optional<std::string>& display = std::nullopt);

}  // namespace quorin::platform::input
