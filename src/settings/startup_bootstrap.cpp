/*
 * Fills the switches in AppState from the settings file at start and logs them. It works on
 * AppState alone, so it needs no application handle.
 */
#include "settings/startup_bootstrap.h"

#include "common/log.h"
#include "settings/refresh.h"

namespace quorin::settings {

void startup_bootstrap(AppState& state) {
  const SettingsState s = refresh_settings_snapshot(state, "startup_bootstrap");
  // The values come from the returned snapshot, so this line reports exactly what this refresh
  // loaded.
  logging::info(
      "quorin_lib::settings",
      fmt::format("[Settings] 启动初始化: remove_trailing_period={}, convert_chinese_numbers={}, "
                  "save_dataset={} (配置: {}), filter_filler_words={} (配置: {})",
                  s.effective.remove_trailing_period, s.effective.convert_chinese_number, s.effective.save_dataset,
                  s.preference.save_dataset, s.effective.filter_filler_words, s.preference.filter_filler_words));
}

}  // namespace quorin::settings
