#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

// A settings file that cannot be read or parsed is still the user's data: before it is
// replaced, its bytes are kept beside it.
namespace quorin::ai_providers {

// Copies the file to "<name>.<unix seconds>.bak" (0600) in its folder and returns the copy's
// path. A copy of the same name with other bytes is left alone and "<name>.<seconds>.<n>.bak"
// is used instead.
std::expected<std::filesystem::path, std::string> keep_damaged_copy(const std::filesystem::path& path,
                                                                    int64_t unix_seconds);
std::expected<std::filesystem::path, std::string> keep_damaged_copy(const std::filesystem::path& path);

}  // namespace quorin::ai_providers
