#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorin {

// The user replace dictionary: wrong text -> correct text. Rules apply one after the
// other in this order; keys are unique (compared exactly). Built through
// `replace_dict::insert_replace_rule`, no key exceeds 32 characters, no value 256, and with
// `case_insensitive` no two keys differ only in letter case; a hand-edited file can break
// both, which the matching tolerates.
struct ReplaceDictConfig {
  std::vector<std::pair<std::string, std::string>> replace_map;
  bool case_insensitive = true;

  bool operator==(const ReplaceDictConfig&) const = default;
};

}  // namespace quorin
