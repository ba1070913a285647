/*
 * Registers the commands that start, stop, toggle and query a recording, each a thin wrapper over
 * the recording state functions or the is_recording flag.
 */
#include "recording/recording_commands.h"

#include "recording/recording_state.h"

namespace quorin::recording {

void register_commands(Dispatcher& d) {
  d.add("start_recording", RunMode::Task,
        [](CommandContext& ctx) -> CommandResult { return null_or_error(start_recording_internal(ctx.app)); });
  // Success means the recording was handed to the default sink, the transcription queue, not that
  // its text is ready.
  d.add("stop_recording", RunMode::Task, [](CommandContext& ctx) -> CommandResult {
    if (auto done = stop_recording_internal(ctx.app); !done) {
      return std::unexpected(CommandFailure(done.error()));
    }
    return Json("ok");
  });
  d.add("toggle_recording", RunMode::Task,
        [](CommandContext& ctx) -> CommandResult { return null_or_error(toggle_recording_internal(ctx.app)); });
  d.add("get_recording_state", RunMode::Direct,
        [](CommandContext& ctx) -> CommandResult { return Json(ctx.state().is_recording.get()); });
}

}  // namespace quorin::recording
