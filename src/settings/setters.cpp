/*
 * Changes stored preferences in the order load, modify, save, refresh. The whole record is loaded
 * first because the save writes the whole record, so the settings not being changed have to be
 * carried along. The refresh reads the file again, so it has to come after the save, or it would
 * announce the old values.
 */
#include "settings/setters.h"

#include "common/log.h"
#include "settings/refresh.h"

namespace quorin::settings {
namespace {

constexpr const char* kTarget = "quorin_lib::settings";

}  // namespace

std::expected<SettingsState, std::string> set_filter_filler_words(AppHandle& app, bool enabled) {
  UiSettings ui = load_ui_settings();
  ui.filter_filler_words = enabled;
  if (auto saved = save_ui_settings(ui); !saved) return std::unexpected(saved.error());
  SettingsState snapshot = refresh_and_emit_settings(app, "set_filter_filler_words");
  logging::info(kTarget, fmt::format("[Settings] 填充词过滤偏好已保存: preference={}, effective={}",
                                     ui.filter_filler_words, snapshot.effective.filter_filler_words));
  return snapshot;
}

std::expected<SettingsState, std::string> set_dataset_settings(AppHandle& app, bool save_dataset,
                                                               const std::optional<std::string>& dataset_dir) {
  UiSettings ui = load_ui_settings();
  ui.save_dataset = save_dataset;
  // Without a folder argument the stored folder stays. An empty string counts as given and
  // replaces it.
  if (dataset_dir) ui.dataset_dir = *dataset_dir;
  if (auto saved = save_ui_settings(ui); !saved) return std::unexpected(saved.error());
  SettingsState snapshot = refresh_and_emit_settings(app, "set_dataset_settings");
  logging::info(kTarget, fmt::format("[Settings] 数据集偏好已保存: preference={}, effective={}, dataset_dir={}",
                                     ui.save_dataset, snapshot.effective.save_dataset, ui.dataset_dir));
  return snapshot;
}

}  // namespace quorin::settings
