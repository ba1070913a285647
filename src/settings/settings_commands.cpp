/*
 * Adds the command that answers with the current settings snapshot as JSON; asking does not raise
 * the version.
 */
#include "settings/settings_commands.h"

#include "settings/settings_state.h"

namespace quorin::settings {

void register_commands(Dispatcher& d) {
  d.add("get_system_settings_snapshot", RunMode::Direct,
        [](CommandContext& ctx) -> CommandResult { return to_json(get_system_settings_snapshot(ctx.state())); });
}

}  // namespace quorin::settings
