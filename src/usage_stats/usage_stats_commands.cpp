/*
 * Registers the command that returns today's and all-time usage as one JSON object, or a failure
 * carrying the error text.
 */
#include "usage_stats/usage_stats_commands.h"

#include "usage_stats/usage_stats.h"

namespace quorin::usage_stats {

void register_commands(Dispatcher& d) {
  d.add("get_usage_stats", RunMode::Direct, [](CommandContext&) -> CommandResult {
    auto summary = get_usage_stats();
    if (!summary) return std::unexpected(CommandFailure(summary.error()));
    return std::move(*summary);
  });
}

}  // namespace quorin::usage_stats
