#pragma once

#include <expected>
#include <string>

#include "app_handle.h"
#include "application.h"

namespace quorin {

// The process entry: builds the application, runs the event loop until the user quits or
// a signal ends it. Returns the exit status.
int run(int argc, char** argv);

// The start-up steps of every subsystem, in their order. A failing step is logged and
// skipped; only a failure to build the tray fails the set-up.
std::expected<void, std::string> setup_app(Application& app);

// Called in the running instance when the program is launched again.
void on_second_instance(AppHandle& app);

}  // namespace quorin
