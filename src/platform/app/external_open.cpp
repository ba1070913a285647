/*
 * Hands a target to the desktop's opener through xdg-open and turns a failed start into an error
 * text.
 */
#include "platform/app/external_open.h"

#include "platform/system/process_start.h"

namespace quorin::platform {

std::expected<void, std::string> open_with_system(const std::string& target) {
  auto started = start_detached("xdg-open", {target});
  if (!started) return std::unexpected("failed to run xdg-open: " + started.error());
  return {};
}

}  // namespace quorin::platform
