#include "platform/app/external_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <glib.h>

#include <fmt/format.h>

#include "common/files.h"

extern char** environ;

namespace quorin::platform {

std::expected<void, std::string> open_with_system(const std::string& target) {
  char program[] = "xdg-open";
  std::string arg = target;
  char* argv[] = {program, arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(fmt::format("failed to run xdg-open: {}", io_error_text(rc)));
  // The opener is not waited for; the main loop reaps it when it ends.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

}  // namespace quorin::platform
