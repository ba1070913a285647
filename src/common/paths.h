#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quorin {

// ${XDG_DATA_HOME:-$HOME/.local/share}/Quorin, without creating it.
std::expected<std::filesystem::path, std::string> app_data_dir();

// The full path of `file_name` inside the application data folder, creating the folder
// when it is missing. The file itself is neither created nor checked.
std::expected<std::filesystem::path, std::string> app_data_path(const std::string& file_name);

// <app data>/logs/Quorin.log
std::expected<std::filesystem::path, std::string> log_file_path();

// ${XDG_CONFIG_HOME:-$HOME/.config}
std::expected<std::filesystem::path, std::string> config_home_dir();

// $HOME, when set and not empty.
std::expected<std::filesystem::path, std::string> home_dir();

}  // namespace quorin
