#pragma once

#include <expected>
#include <string>
#include <vector>

namespace quorin::platform::system {

// Starts `program` (looked up in PATH) with `args`, without a shell, and returns without
// waiting for it; the child is reaped in the background. The error is the system's text.
std::expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorin::platform::system
