#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quorin::platform::system {

// Launch at login as an XDG autostart entry:
// ${XDG_CONFIG_HOME:-~/.config}/autostart/Quorin.desktop.
std::expected<std::filesystem::path, std::string> autostart_entry_path();
std::expected<bool, std::string> autostart_is_enabled();
// Writes the entry starting `executable`.
std::expected<void, std::string> autostart_enable(const std::filesystem::path& executable);
std::expected<void, std::string> autostart_disable();

// `arg` as one argument of a command line that is parsed as a desktop entry's Exec key is:
// inside double quotes, `"`, `` ` ``, `$` and `\` escaped with a backslash and a literal `%`
// doubled.
std::string quote_exec_argument(const std::string& arg);

// The running program, as the entry starts it.
std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace quorin::platform::system
