/*
 * Carries out the settings commands for the data set and the text switches, and returns plain
 * results or user-facing error texts. The three switch getters read flags held in AppState, while
 * the data-set values are loaded from the stored settings at each call. Two of the setters write
 * their AppState flag themselves and then save the same value; the others leave the whole change
 * to the settings module. Data-set arguments arrive as JSON and are decoded into a payload before
 * set_dataset_settings can use them.
 */
#include "hotkey/switch_settings.h"

#include <filesystem>

#include "common/files.h"
#include "common/log.h"
#include "common/quoted.h"
#include "platform/system/process_start.h"
#include "settings/setters.h"
#include "settings/switch_setter.h"
#include "settings/ui_settings.h"
#include "transcribe/dataset_writer.h"

namespace quorin::hotkey {
namespace {

constexpr const char* kTarget = "quorin_lib::hotkey::dataset_command";

// The settings setters answer with the whole settings state; the commands here promise only
// success or an error text, so the state is discarded and the error passed on unchanged.
std::expected<void, std::string> dropping_snapshot(const std::expected<settings::SettingsState, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return {};
}

// The flag is read once into a local, so the logged value and the returned one agree even if
// another thread changes the flag in between.
bool read_flag(Guarded<bool>& flag, std::string_view prefix) {
  const bool value = flag.get();
  logging::debug(kTarget, fmt::format("{}{}", prefix, value));
  return value;
}

}  // namespace

// In the array form position decides the meaning and both places must be present: [true, null] is
// accepted, while [true] fails with "invalid length 1" before any element is decoded.
std::expected<SetDatasetSettingsPayload, std::string> dataset_payload_from_json(const Json& value) {
  SetDatasetSettingsPayload out;
  if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct SetDatasetSettingsPayload with 2 elements", value.size()));
    }
    auto save = decode_json<bool>(value[0]);
    if (!save) return std::unexpected(save.error());
    auto dir = decode_json<std::optional<std::string>>(value[1]);
    if (!dir) return std::unexpected(dir.error());
    return SetDatasetSettingsPayload{*save, std::move(*dir)};
  }
  // The reader is asked for its verdict once, after both keys; `out` may be partly filled by then
  // and is returned only when ok() holds.
  JsonObjectReader reader(value, "SetDatasetSettingsPayload");
  reader.required("save_dataset", out.save_dataset).required("dataset_dir", out.dataset_dir);
  if (!reader.ok()) return std::unexpected(reader.error());
  return out;
}

Json get_dataset_settings() {
  const settings::UiSettings ui = settings::load_ui_settings();
  Json out = Json::object();
  out["save_dataset"] = ui.save_dataset;
  out["dataset_dir"] = ui.dataset_dir;
  return out;
}

std::expected<void, std::string> set_dataset_settings(AppHandle& app, const SetDatasetSettingsPayload& payload) {
  return dropping_snapshot(settings::set_dataset_settings(app, payload.save_dataset, payload.dataset_dir));
}

std::expected<void, std::string> open_dataset_dir(AppHandle& app) {
  auto dir = transcribe::dataset_dir(app);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  const auto status = std::filesystem::status(*dir, ec);
  // A path that cannot be examined is treated like a missing one: creation is tried, and its error
  // is the one the user sees.
  if (ec || !std::filesystem::exists(status)) {
    std::error_code created;
    // Missing parents are created too. A folder that appeared since the check is no error for
    // create_directories, so two calls at once do not disturb each other.
    std::filesystem::create_directories(*dir, created);
    if (created) return std::unexpected("创建数据集目录失败: " + io_error_text(created));
  }
  // The folder goes to the desktop's opener as one argument; no shell sees it.
  auto started = platform::system::start_detached("xdg-open", {dir->string()});
  if (!started) return std::unexpected("打开目录失败: " + started.error());
  logging::info(kTarget, "[数据集] 已打开目录: " + quote(*dir));
  return {};
}

bool get_remove_trailing_period_setting(AppState& state) {
  return read_flag(state.remove_trailing_period, "[删除结尾句号] 读取设置: ");
}

bool get_convert_chinese_numbers_setting(AppState& state) {
  return read_flag(state.convert_chinese_number, "[智能数字转换] 读取设置: ");
}

bool get_filter_filler_words_setting(AppState& state) {
  return read_flag(state.filter_filler_words, "[填充词过滤] 读取设置: ");
}

std::expected<void, std::string> set_remove_trailing_period_setting(AppHandle& app, bool enabled) {
  // The flag changes before the save, so the getter already gives the new value while the settings
  // are being written. The result reports only the save.
  app.state().remove_trailing_period.set(enabled);
  return settings::save_switch(app, &settings::UiSettings::remove_trailing_period, enabled, kTarget,
                               fmt::format("[删除结尾句号] 设置已保存: {}", enabled), "set_remove_trailing_period");
}

std::expected<void, std::string> set_convert_chinese_numbers_setting(AppHandle& app, bool enabled) {
  app.state().convert_chinese_number.set(enabled);
  return settings::save_switch(app, &settings::UiSettings::convert_chinese_number, enabled, kTarget,
                               fmt::format("[智能数字转换] 设置已保存: {}", enabled), "set_convert_chinese_numbers");
}

// No AppState flag is written here, unlike in the two setters above; the value goes only to
// save_switch.
std::expected<void, std::string> set_keep_output_in_clipboard_setting(AppHandle& app, bool enabled) {
  return settings::save_switch(app, &settings::UiSettings::keep_output_in_clipboard, enabled, kTarget,
                               fmt::format("[保留输出剪贴板] 设置已保存: {}", settings::on_off_text(enabled)),
                               "set_keep_output_in_clipboard");
}

std::expected<void, std::string> set_filter_filler_words_setting(AppHandle& app, bool enabled) {
  return dropping_snapshot(settings::set_filter_filler_words(app, enabled));
}

}  // namespace quorin::hotkey
