/*
 * Builds the result beside `text` in one pass and leaves `text` untouched when nothing matches.
 */
#include "common/replace_all.h"

namespace quorin {

size_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `pos` forever.
  if (from.empty()) return 0;
  std::string out;
  size_t count = 0;
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, pos);
  text = std::move(out);
  return count;
}

}  // namespace quorin
