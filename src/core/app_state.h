#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/guarded.h"

namespace quorin {

// The records below are the parts of AppState that several modules read and write; they
// live with AppState so that the state record depends on no module above it.

// Debouncing and press/release pairing shared by the recording hotkey and the template
// shortcuts: the time of the last admitted press, a pressed flag (set on admission, cleared
// on release and at every stop) and a start-pending flag on which a hold-mode release waits.
// Any thread; `mutex` guards `last_trigger` and is held only inside `try_begin`.
struct HotkeyGate {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  std::optional<Clock::time_point> last_trigger;
  std::atomic<bool> pressed{false};
  std::atomic<bool> start_pending{false};
  // The monotonic clock of the presses; tests set their own before any press.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // Admits a press when no admitted press is still unreleased and at least `interval` has
  // passed since the last admitted one (exactly the interval is enough). The recording
  // hotkey and the template shortcuts share `last_trigger`, each with its own interval.
  bool try_begin(std::chrono::milliseconds interval) {
    bool idle = false;
    if (!pressed.compare_exchange_strong(idle, true)) return false;
    const Clock::time_point at = now();
    std::lock_guard lock(mutex);
    if (last_trigger && at - *last_trigger < interval) {
      pressed = false;
      return false;
    }
    last_trigger = at;
    return true;
  }
};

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

// The user replace dictionary: wrong text -> correct text. Rules apply one after the
// other in this order; keys are unique (compared exactly). Built through
// `replace_dict::insert_replace_rule`, no key exceeds 32 characters, no value 256, and with
// `case_insensitive` no two keys differ only in letter case; a hand-edited file can break
// both, which the matching tolerates.
struct ReplaceDictConfig {
  std::vector<std::pair<std::string, std::string>> replace_map;
  bool case_insensitive = true;

  bool operator==(const ReplaceDictConfig&) const = default;
};

// Outcome of the engine start-up task.
struct AsrEngineStatus {
  enum class Kind { Loading, Ready, Error };
  Kind kind = Kind::Loading;
  std::string error;  // only for Error

  static AsrEngineStatus loading() { return {}; }
  static AsrEngineStatus ready() { return {Kind::Ready, {}}; }
  static AsrEngineStatus failed(std::string message) { return {Kind::Error, std::move(message)}; }
  bool operator==(const AsrEngineStatus&) const = default;
};

// The process-wide mutable state shared by commands and tasks. Every field has its own
// guard; nothing here is persisted.
struct AppState {
  std::shared_ptr<HotkeyGate> hotkey_gate = std::make_shared<HotkeyGate>();
  Guarded<std::string> current_hotkey;
  Guarded<std::optional<std::string>> active_template_id;
  Guarded<std::optional<std::string>> active_template_shortcut;
  Guarded<AsrEngineStatus> asr_engine_status;
  Guarded<ReplaceDictConfig> replace_dict;
  std::atomic<uint64_t> snapshot_version{0};
  // Held for the whole of one settings snapshot refresh; guards no data.
  std::mutex refresh_lock;
  Guarded<bool> is_recording{false};
  Guarded<bool> remove_trailing_period{false};
  Guarded<bool> convert_chinese_number{false};
  Guarded<bool> save_dataset{false};
  Guarded<bool> filter_filler_words{false};
  Guarded<SettingsFlags> effective_flags;
};

}  // namespace quorin
