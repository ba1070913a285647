/*
 * Wraps posix_spawnp for the callers that start programs, giving the child a clean signal state
 * and this process's environment. It does not wait, so a caller that drops the returned pid leaves
 * a zombie behind.
 */
#include "platform/system/spawn.h"

#include <signal.h>

#include "common/files.h"

extern char** environ;

namespace quorin::platform::system {

std::expected<pid_t, std::string> spawn_program(const std::string& program, const std::vector<std::string>& args,
                                                const posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  // The pointers borrow from `program` and `args`, which outlive the call; the list must end with
  // a null.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Undo the signal mask and handlers this process may have changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(io_error_text(rc));
  return pid;
}

}  // namespace quorin::platform::system
