#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace quorin::replace_dict {

struct ReplaceResult {
  std::string text;
  size_t count = 0;
};

// Applies every rule in order, each to the output of the one before; the count sums the
// replacements of all rules.
ReplaceResult apply_rules(const ReplaceDictConfig& config, std::string_view text);

// Unicode default lowercase conversion of a whole string (final sigma included).
std::string to_lower_string(std::string_view text);

}  // namespace quorin::replace_dict
