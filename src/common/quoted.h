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

// ["a", "b"]
std::string quote_list(const std::vector<std::string>& names);

}  // namespace quorin
