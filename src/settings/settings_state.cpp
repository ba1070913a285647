/*
 * Builds the settings snapshot and its JSON form. A stored record is reduced to its nine switches,
 * the flags are paired with a version number, and the snapshot's JSON nests the JSON of its two
 * flag sets.
 */
#include "settings/settings_state.h"

namespace quorin::settings {

SettingsFlags flags_from_ui_settings(const UiSettings& s) {
  // The text settings are left out. Designated initializers must follow the declaration order of
  // `SettingsFlags`, so reordering its members means reordering these lines.
  return SettingsFlags{
      .filter_filler_words = s.filter_filler_words,
      .save_dataset = s.save_dataset,
      .remove_trailing_period = s.remove_trailing_period,
      .convert_chinese_number = s.convert_chinese_number,
      .hold_to_record = s.hold_to_record,
      .floating_ball_enabled = s.floating_ball_enabled,
      .mute_on_recording = s.mute_on_recording,
      .keep_microphone_alive = s.keep_microphone_alive,
      .keep_output_in_clipboard = s.keep_output_in_clipboard,
  };
}

Json to_json(const SettingsFlags& f) {
  Json out = Json::object();
  out["filter_filler_words"] = f.filter_filler_words;
  out["save_dataset"] = f.save_dataset;
  out["remove_trailing_period"] = f.remove_trailing_period;
  out["convert_chinese_number"] = f.convert_chinese_number;
  out["hold_to_record"] = f.hold_to_record;
  out["floating_ball_enabled"] = f.floating_ball_enabled;
  out["mute_on_recording"] = f.mute_on_recording;
  out["keep_microphone_alive"] = f.keep_microphone_alive;
  out["keep_output_in_clipboard"] = f.keep_output_in_clipboard;
  return out;
}

Json to_json(const SettingsState& s) {
  Json out = Json::object();
  out["preference"] = to_json(s.preference);
  out["effective"] = to_json(s.effective);
  out["snapshot_version"] = s.snapshot_version;
  return out;
}

SettingsState get_system_settings_snapshot(const AppState& state) {
  // One load fills both flag sets, so they are equal here. The file is read anew while the version
  // counts refreshes, so an edit made to the file by hand shows up under an unchanged version.
  const SettingsFlags preference = flags_from_ui_settings(load_ui_settings());
  return SettingsState{preference, preference, state.snapshot_version.load()};
}

}  // namespace quorin::settings
