#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/app_handle.h"

// The data-set setting and the switches of the text steps, as the settings commands set them.
namespace quorin::hotkey {

// The argument of set_dataset_settings; a missing or null folder keeps the stored one.
struct SetDatasetSettingsPayload {
  bool save_dataset = false;
  std::optional<std::string> dataset_dir;
};

// Reads the object form (unknown keys skipped) or an array of exactly two values.
std::expected<SetDatasetSettingsPayload, std::string> dataset_payload_from_json(const Json& value);

// {"save_dataset", "dataset_dir"} as stored in the settings file.
Json get_dataset_settings();
std::expected<void, std::string> set_dataset_settings(AppHandle& app, const SetDatasetSettingsPayload& payload);
// Creates the data-set folder when missing, then shows it in the file manager.
std::expected<void, std::string> open_dataset_dir(AppHandle& app);

bool get_remove_trailing_period_setting(AppState& state);
bool get_convert_chinese_numbers_setting(AppState& state);
bool get_filter_filler_words_setting(AppState& state);

std::expected<void, std::string> set_remove_trailing_period_setting(AppHandle& app, bool enabled);
std::expected<void, std::string> set_convert_chinese_numbers_setting(AppHandle& app, bool enabled);
std::expected<void, std::string> set_keep_output_in_clipboard_setting(AppHandle& app, bool enabled);
std::expected<void, std::string> set_filter_filler_words_setting(AppHandle& app, bool enabled);

}  // namespace quorin::hotkey

namespace quorin {
template <>
struct JsonDecoder<hotkey::SetDatasetSettingsPayload> {
  static std::expected<hotkey::SetDatasetSettingsPayload, std::string> decode(const Json& v) {
    return hotkey::dataset_payload_from_json(v);
  }
};
}  // namespace quorin
