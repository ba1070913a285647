#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorin {

// The user replace dictionary: wrong text -> correct text, in file order.
struct ReplaceDictConfig {
  std::vector<std::pair<std::string, std::string>> replace_map;
  bool case_insensitive = true;

  bool operator==(const ReplaceDictConfig&) const = default;
};

}  // namespace quorin
