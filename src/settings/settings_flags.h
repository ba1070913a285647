#pragma once

namespace quorin {

// The nine switches of the settings snapshot, in their fixed order.
struct SettingsFlags {
  bool filter_filler_words = false;
  bool save_dataset = false;
  bool remove_trailing_period = false;
  bool convert_chinese_number = false;
  bool hold_to_record = false;
  bool floating_ball_enabled = false;
  bool mute_on_recording = false;
  bool keep_microphone_alive = false;
  bool keep_output_in_clipboard = false;

  bool operator==(const SettingsFlags&) const = default;
};

}  // namespace quorin
