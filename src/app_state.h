#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "hotkey/hotkey_gate.h"
#include "replace_dict/replace_dict_config.h"
#include "settings/settings_flags.h"

namespace quorin {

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
