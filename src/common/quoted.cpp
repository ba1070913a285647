#include "common/quoted.h"

#include <fmt/format.h>

#include "common/unicode.h"

namespace quorin {

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char32_t cp : unicode::decode(text)) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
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
  out += '"';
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
