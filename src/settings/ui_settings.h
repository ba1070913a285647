#pragma once

#include <expected>
#include <string>

#include "common/json.h"

namespace quorin::settings {

std::string default_recording_hotkey();
std::string default_dataset_dir();
std::string default_asr_model_type();

// The user's general settings, kept in ui_settings.json. Members are in file order.
struct UiSettings {
  std::string recording_hotkey = default_recording_hotkey();
  bool save_dataset = false;
  std::string dataset_dir = default_dataset_dir();
  bool remove_trailing_period = false;
  bool hold_to_record = true;
  bool convert_chinese_number = false;
  bool floating_ball_enabled = true;
  bool filter_filler_words = false;
  bool mute_on_recording = false;
  std::string asr_model_type = default_asr_model_type();
  bool keep_microphone_alive = false;
  bool keep_output_in_clipboard = false;

  bool operator==(const UiSettings&) const = default;
};

// The twelve keys in file order.
Json ui_settings_to_json(const UiSettings& settings);

// Reads the record from an object (unknown keys skipped, missing keys defaulted) or from
// an array of at most twelve values in key order. Any error fails the whole record.
std::expected<UiSettings, std::string> ui_settings_from_json(const Json& value);

// The settings of ui_settings.json, or the defaults when the file is missing, unreadable
// or malformed (a malformed file is logged and left as it is). Never writes the file.
UiSettings load_ui_settings();

// Writes the whole record to ui_settings.json, replacing the file atomically.
std::expected<void, std::string> save_ui_settings(const UiSettings& settings);

// Writes the record to ui_settings.json only when the file does not exist, in one step that
// no other save can slip into; answers whether it wrote. Failures read like those of
// `save_ui_settings`.
std::expected<bool, std::string> create_ui_settings(const UiSettings& settings);

}  // namespace quorin::settings

namespace quorin {
template <>
struct JsonDecoder<settings::UiSettings> {
  static std::expected<settings::UiSettings, std::string> decode(const Json& v) {
    return settings::ui_settings_from_json(v);
  }
};
}  // namespace quorin
