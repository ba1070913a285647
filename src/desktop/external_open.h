#pragma once

#include <expected>
#include <string>

namespace quorin::desktop {

// Hands an address to the desktop's opener (`xdg-open`), started with an argument vector,
// never through a shell. The caller checks the address first.
std::expected<void, std::string> open_with_system(const std::string& target);

}  // namespace quorin::desktop
