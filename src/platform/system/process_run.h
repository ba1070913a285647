#pragma once

#include <expected>
#include <string>
#include <vector>

namespace quorin::platform::system {

// What a finished program left behind.
struct ProcessOutput {
  // Exited on its own with status 0.
  bool success = false;
  // The exit status, or -1 when a signal ended it.
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// Starts `program` (looked up in PATH) with `args`, without a shell and with standard input
// from /dev/null, waits for it and returns both of its outputs. Blocking: call it from the
// blocking pool. The error is the system's text when the program could not be started.
std::expected<ProcessOutput, std::string> run_and_capture(const std::string& program,
                                                          const std::vector<std::string>& args);

}  // namespace quorin::platform::system
