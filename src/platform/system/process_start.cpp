/*
 * Starts a program and leaves a detached thread waiting for it, so that it does not stay a zombie
 * after it ends; its exit status is dropped.
 */
#include "platform/system/process_start.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/system/spawn.h"

namespace quorin::platform::system {

std::expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& args) {
  const auto spawned = spawn_program(program, args, nullptr);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quorin::platform::system
