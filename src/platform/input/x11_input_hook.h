#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/input/input_hook.h"
#include "platform/x11/x11_shared_loop.h"

namespace quorin::platform::input {

// The input hook of an X server, on the shared X11 event loop. XInput 2 raw events
// of every keyboard and pointer show all presses and releases, also those that go to other
// programs; the grabbed inputs are synchronous passive grabs on the root window with any
// modifiers, so each of their presses waits for the verdict: swallowed, it stays with us
// (and so does the rest of the input until it is released); passed, it is replayed to the
// window it was meant for. The handler runs on the loop's thread and must not wait for work of
// that thread (a clipboard read). Fails without a display or without XInput 2.2; ends with the
// loop's connection.
std::expected<std::unique_ptr<InputHook>, std::string> create_x11_input_hook(InputHandler handler,
                                                                             std::set<GrabbedInput> grabs,
                                                                             x11::X11SharedLoop& loop);

}  // namespace quorin::platform::input
