#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// A value in quoted form for log lines and error texts: between double quotes, with
// backslashes, double quotes and control characters escaped as in a string literal.
std::string quote(std::string_view text);
std::string quote(const std::filesystem::path& path);
inline std::string quote(const std::string& text) { return quote(std::string_view(text)); }
inline std::string quote(const char* text) { return quote(std::string_view(text)); }

// Outside text (a reply body, a path from a request) in a log line: at most `max_bytes` bytes
// of it, cut at a character boundary, with control characters escaped as `quote` does, so it
// can neither break the line nor forge another; when cut, its whole length follows:
// abc…（共 52428800 字节）. Text that is short and has no control character is unchanged.
inline constexpr size_t kLogExcerptBytes = 2048;
std::string log_excerpt(std::string_view text, size_t max_bytes = kLogExcerptBytes);

// ["a", "b"]
std::string quote_list(const std::vector<std::string>& names);

}  // namespace quorin
