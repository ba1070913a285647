/*
 * Starts `xdg-open` detached with the target as its one argument; success reports the start, not
 * that anything opened.
 */
#include "desktop/external_open.h"

#include "platform/system/process_start.h"

namespace quorin::desktop {

std::expected<void, std::string> open_with_system(const std::string& target) {
  auto started = platform::system::start_detached("xdg-open", {target});
  if (!started) return std::unexpected("failed to run xdg-open: " + started.error());
  return {};
}

}  // namespace quorin::desktop
