#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/input/input_hook.h"

namespace quorin::platform::input {

// The input hook of an X server, on a connection and a thread of its own. XInput 2 raw events
// of every keyboard and pointer show all presses and releases, also those that go to other
// programs; the grabbed inputs are synchronous passive grabs on the root window with any
// modifiers, so each of their presses waits for the verdict: swallowed, it stays with us
// (and so does the rest of the input until it is released); passed, it is replayed to the
// window it was meant for. Fails without a display or without XInput 2.2.
std::expected<std::unique_ptr<InputHook>, std::string> create_x11_input_hook(
    InputHandler handler, std::set<GrabbedInput> grabs, const std::optional<std::string>& display = std::nullopt);

}  // namespace quorin::platform::input
