#include "common/quoted.h"

#include <fmt/format.h>

#include "common/unicode.h"

namespace quorin {

namespace {

// Escapes control characters as in a string literal; quotes and backslashes only when
// `literal` (they need it only between quotes).
void append_escaped(std::string& out, std::string_view text, bool literal) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t length = unicode::decode_utf8_at(text, i, cp);
    if (length == 0) {
      cp = 0xFFFD;
      i += 1;
    } else {
      i += length;
    }
    switch (cp) {
      case '"': out += literal ? "\\\"" : "\""; break;
      case '\\': out += literal ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          unicode::append_utf8(out, cp);
        }
    }
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string log_excerpt(std::string_view text, size_t max_bytes) {
  const std::string_view head = unicode::prefix_within(text, max_bytes);
  std::string out;
  append_escaped(out, head, false);
  if (head.size() < text.size()) out += fmt::format("…（共 {} 字节）", text.size());
  return out;
}

std::string quote(const std::filesystem::path& path) { return quote(std::string_view(path.native())); }

std::string quote_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote(names[i]);
  }
  out += ']';
  return out;
}

}  // namespace quorin
