#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin {

// Replaces every non-overlapping occurrence of a non-empty `from`, found from the left; the
// text put in is not searched again. Returns the number of replacements.
size_t replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace quorin
