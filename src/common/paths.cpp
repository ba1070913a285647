/*
 * Finds the per-user folders from environment variables, read anew on each call, and passes a
 * missing home folder up as error text. The application's own paths build on `app_data_dir`, and
 * only `app_data_path` touches the disk.
 */
#include "common/paths.h"

#include <cstdlib>
#include <system_error>

#include "build_config.h"
#include "common/files.h"

namespace quorin {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable thus looks like an empty one; building a string from null would be
  // undefined.
  return v ? std::string(v) : std::string();
}

// An XDG base directory: the variable when it holds an absolute path, else $HOME/<fallback>.
std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable, const char* fallback) {
  std::string value = env(variable);
  // A relative value such as `data` is ignored, as the XDG rules ask. With an absolute one HOME is
  // not read, so it may be unset.
  if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  std::string home = env("HOME");
  if (home.empty()) return std::unexpected(std::string("无法确定用户主目录 (HOME 未设置)"));
  return std::filesystem::path(home);
}

std::expected<std::filesystem::path, std::string> config_home_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::unexpected(base.error());
  return *base / build::kIdentifier;
}

std::expected<std::filesystem::path, std::string> app_data_path(const std::string& file_name) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected("获取应用数据目录失败: " + dir.error());
  std::error_code ec;
  if (!std::filesystem::is_directory(*dir, ec)) {
    // False without an error means the folder came into being since the check, which is no
    // failure.
    if (!std::filesystem::create_directories(*dir, ec) && ec) {
      return std::unexpected("创建应用数据目录失败: " + io_error_text(ec));
    }
  }
  return *dir / file_name;
}

std::expected<std::filesystem::path, std::string> log_file_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "logs" / (std::string(build::kProductName) + ".log");
}

}  // namespace quorin
