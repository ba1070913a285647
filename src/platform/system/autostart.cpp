/*
 * Turns launch at login on and off by writing or deleting a single desktop entry, whose presence
 * as a regular file is the whole setting. Asking, enabling and disabling take its path from the
 * same function, so they agree on the place and each passes on the error when the config directory
 * is unknown. Enabling escapes the program's path in two layers, first as an Exec argument and
 * then as a desktop entry string.
 */
#include "platform/system/autostart.h"

#include <system_error>

#include <fmt/format.h>

#include "build_config.h"
#include "common/files.h"
#include "common/paths.h"

namespace quorin::platform::system {
namespace {

// As in every string value of a desktop entry, each backslash is written twice.
std::string desktop_entry_string(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string quote_exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::expected<std::filesystem::path, std::string> autostart_entry_path() {
  auto config = config_home_dir();
  if (!config) return std::unexpected(config.error());
  return *config / "autostart" / "Quorin.desktop";
}

std::expected<bool, std::string> autostart_is_enabled() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const bool exists = std::filesystem::is_regular_file(*path, ec);
  // A missing entry may be reported through `ec` too, but here it simply means "not enabled".
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error_text(ec));
  return exists;
}

std::expected<void, std::string> autostart_enable(const std::filesystem::path& executable) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(io_error_text(ec));
  // The order of escaping matters: a `$` in the path becomes `\$` as an argument and `\\$` in the
  // file, and reading the entry undoes the two layers in reverse.
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quorin\nComment=Quorin startup script\n"
      "Exec={}\nIcon={}\nStartupNotify=false\nTerminal=false\n",
      desktop_entry_string(quote_exec_argument(executable.string())), build::kAppId);
  return write_file_atomic(*path, entry);
}

std::expected<void, std::string> autostart_disable() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Removing an entry that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return path;
}

}  // namespace quorin::platform::system
