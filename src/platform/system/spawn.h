#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace quorin::platform::system {

// Starts `program` (looked up in PATH) with `args`, without a shell, with `actions` applied to
// its descriptors (null: it inherits them). The child starts with no blocked signals and
// default handling of SIGPIPE, SIGINT and SIGTERM. The caller waits for the returned child.
// The error is the system's text.
std::expected<pid_t, std::string> spawn_program(const std::string& program, const std::vector<std::string>& args,
                                                const posix_spawn_file_actions_t* actions);

}  // namespace quorin::platform::system
