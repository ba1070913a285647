#include "common/quoted.h"

#include <fmt/format.h>

#include "common/unicode.h"

namespace quorin {

namespace {

// Escapes control characters as in a string literal; quotes and backslashes only when
// `literal` (they need it only between quotes). Stops before a character whose escaped form
// would take `out` past `max_out` bytes; answers how many bytes of `text` went in.
size_t append_escaped(std::string& out, std::string_view text, bool literal, size_t max_out = std::string::npos) {
  std::string piece;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t length = unicode::decode_utf8_at(text, i, cp);
    if (length == 0) {
      cp = 0xFFFD;
      length = 1;
    }
    piece.clear();
    switch (cp) {
      case '"': piece = literal ? "\\\"" : "\""; break;
      case '\\': piece = literal ? "\\\\" : "\\"; break;
      case '\n': piece = "\\n"; break;
      case '\r': piece = "\\r"; break;
      case '\t': piece = "\\t"; break;
      case 0: piece = "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          piece = fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          unicode::append_utf8(piece, cp);
        }
    }
    if (out.size() + piece.size() > max_out) break;
    out += piece;
    i += length;
  }
  return i;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string log_excerpt(std::string_view text, size_t max_bytes) {
  // The bound is on what is written: an escape takes up to six bytes for one of the text.
  std::string out;
  if (append_escaped(out, text, false, max_bytes) < text.size()) out += fmt::format("…（共 {} 字节）", text.size());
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
