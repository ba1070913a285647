/*
 * Saves a file's bytes under a backup name beside it, trying numbered names until one is free or
 * already holds the same bytes.
 */
#include "ai_providers/damaged_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/files.h"

namespace quorin::ai_providers {

std::expected<std::filesystem::path, std::string> keep_damaged_copy(const std::filesystem::path& path,
                                                                    int64_t unix_seconds) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string name = path.filename().string();
  // For "a.json" at second 100 the names tried are a.json.100.bak, a.json.100.1.bak,
  // a.json.100.2.bak and so on.
  for (int n = 0;; ++n) {
    const std::string copy_name =
        n == 0 ? fmt::format("{}.{}.bak", name, unix_seconds) : fmt::format("{}.{}.{}.bak", name, unix_seconds, n);
    std::filesystem::path copy = path.parent_path() / copy_name;
    struct stat st;
    if (::stat(copy.c_str(), &st) != 0) {
      // Only ENOENT means the name is free. Any other error ends the search, since the loop has no
      // upper bound and could meet it again for each name.
      if (errno != ENOENT) return std::unexpected(io_error_text(errno));
      if (auto written = write_file_atomic(copy, *bytes, 0600); !written) return std::unexpected(written.error());
      return copy;
    }
    // Equal bytes mean the copy was already made, so a repeat within the same second adds no file.
    // A copy that cannot be read counts as different.
    if (auto existing = read_file(copy); existing && *existing == *bytes) return copy;
  }
}

std::expected<std::filesystem::path, std::string> keep_damaged_copy(const std::filesystem::path& path) {
  const int64_t now = unix_seconds_now();
  return keep_damaged_copy(path, now < 0 ? 0 : now);
}

}  // namespace quorin::ai_providers
