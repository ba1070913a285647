#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace quorin::test {

// Every regular file below `root` that holds `needle` anywhere in its bytes.
inline std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root, const std::string& needle) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && read_text(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

}  // namespace quorin::test
