#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ai_optimizer/ai_settings.h"
#include "core/app_handle.h"
#include "core/application.h"
#include "engine_startup.h"
#include "hotkey/hotkeys.h"
#include "menu_setup.h"

namespace quorin {

// The process entry: builds the application, runs the event loop until the user quits or
// a signal ends it. Returns the exit status.
int run(int argc, char** argv);

// What the running desktop adds to the set-up: hiding instead of closing, and the tray.
struct DesktopSetup {
  ExitApp exit;                              // ends the event loop with an exit code
  std::shared_ptr<hotkey::Hotkeys> hotkeys;  // connected to the devices by the set-up
  std::unique_ptr<desktop::Tray> tray;       // built by the set-up; lives as long as the program
  // Started at the program's start; the set-up hands them to the engine start-up task.
  std::shared_ptr<EngineLoads> engine_loads;
};

// The start-up steps of every subsystem, in their order. A failing step is logged and
// skipped; only a failure to build the tray fails the set-up. Without `desktop` (no
// display, as in unit tests) the engine start-up task, the window and the tray steps are left out.
std::expected<void, std::string> setup_app(Application& app, DesktopSetup* desktop = nullptr);

// The log's first lines of a launch: the start banner and the version. Written before
// anything else of the launch logs, the model loads started beside the windows included.
void log_start_banner();

// Fills an empty template table at start-up: from the settings' prompt list when it has
// one, else with the built-in templates. A failure is logged; rows stored before it stay.
void seed_prompt_templates(const ai_optimizer::AiSettings& settings);

// The close handler of the windows that are only hidden: keeps the window and hides it.
bool hide_on_close(Window& window);

// Called in the running instance when the program is launched again.
void on_second_instance(AppHandle& app);

}  // namespace quorin
