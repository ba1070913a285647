/*
 * Turns the stored settings into the switches the running program uses. The file is loaded,
 * reduced to flags, copied into AppState and given a version number, all under one lock. Logging
 * and the event work on the returned copy after the lock is released, so neither holds up another
 * refresh.
 */
#include "settings/refresh.h"

#include <mutex>

#include "common/log.h"

namespace quorin::settings {
namespace {

constexpr const char* kTarget = "quorin_lib::settings";

}  // namespace

SettingsState refresh_settings_snapshot(AppState& state, std::string_view trigger) {
  SettingsState snapshot;
  {
    // The file is loaded under the lock too: otherwise a refresh that loaded before a
    // concurrent save could take the later version number with the older content.
    std::lock_guard refresh(state.refresh_lock);
    snapshot.preference = flags_from_ui_settings(load_ui_settings());
    snapshot.effective = snapshot.preference;
    const SettingsFlags& e = snapshot.effective;
    state.effective_flags.set(e);
    // These four repeat values of the set stored just above, so a change to one of them has to
    // reach both places to stay in step.
    state.remove_trailing_period.set(e.remove_trailing_period);
    state.convert_chinese_number.set(e.convert_chinese_number);
    state.save_dataset.set(e.save_dataset);
    state.filter_filler_words.set(e.filter_filler_words);
    // `fetch_add` returns the old value, hence the + 1: with the counter at 4, AppState then holds
    // 5 and the snapshot says 5.
    snapshot.snapshot_version = state.snapshot_version.fetch_add(1) + 1;
  }
  logging::info(kTarget, fmt::format("[Settings] 已刷新(trigger={}), save_dataset={} (配置: {}), "
                                     "filter_filler_words={} (配置: {})",
                                     trigger, snapshot.effective.save_dataset, snapshot.preference.save_dataset,
                                     snapshot.effective.filter_filler_words, snapshot.preference.filter_filler_words));
  return snapshot;
}

SettingsState refresh_and_emit_settings(AppHandle& app, std::string_view trigger) {
  SettingsState snapshot = refresh_settings_snapshot(app.state(), trigger);
  app.emit("settings-state-updated", to_json(snapshot));
  return snapshot;
}

}  // namespace quorin::settings
