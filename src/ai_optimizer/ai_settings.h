#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"

// "ai_settings.json" in the application data folder: the global AI options and the prompt
// list of older versions. Read whole and written whole, never cached.
//
// Threads: any. Every load-change-save of the file holds the one process-wide lock
// (`lock_ai_settings`) from the load to the save, so two changes never lose one another;
// it is the only lock taken here and nothing else is locked while it is held.
namespace quorin::ai_optimizer {

inline constexpr const char* kAiSettingsFileName = "ai_settings.json";

struct AiGlobalSettings {
  bool enabled = false;
  std::string current_provider = "zhipu";
  std::string current_model = "glm-4-flash";
  std::string current_prompt_id = "default";
  uint64_t timeout_ms = 60000;  // time limit of the summary and correction requests

  bool operator==(const AiGlobalSettings&) const = default;
};

struct PromptTemplate {
  std::string id;
  std::string name;
  std::string content;  // the system prompt, sent unchanged

  bool operator==(const PromptTemplate&) const = default;
};

struct AiSettings {
  AiGlobalSettings global;
  std::vector<PromptTemplate> prompts;

  bool operator==(const AiSettings&) const = default;
};

AiGlobalSettings default_global_settings();
// The global defaults and the five built-in prompts.
AiSettings default_ai_settings();

// Keys in field order: the IPC form, and pretty-printed the file's.
Json to_json(const AiSettings& settings);

// From an object (unknown keys skipped, missing keys defaulted; a prompt needs all three)
// or from arrays of the values in field order. Any error fails the whole record.
std::expected<AiSettings, std::string> ai_settings_from_json(const Json& value);

// Held from a load to its save. Obtained only through `lock_ai_settings`.
class AiSettingsLock {
 public:
  AiSettingsLock(AiSettingsLock&&) = default;

 private:
  friend AiSettingsLock lock_ai_settings();
  explicit AiSettingsLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::mutex> lock_;
};

[[nodiscard]] AiSettingsLock lock_ai_settings();

// Never fails. A missing file is created with the defaults; an unreadable or unparsable
// one is kept as "ai_settings.json.<unix seconds>.bak" and replaced by the defaults (left
// as it is when no copy can be made). Either way the defaults are returned.
AiSettings load_ai_settings(const AiSettingsLock& lock);
// The same, taking the lock for itself.
AiSettings load_ai_settings();

// Replaces the file with the record, through a temporary file and a rename.
std::expected<void, std::string> save_ai_settings(const AiSettingsLock& lock, const AiSettings& settings);
// The same, taking the lock for itself.
std::expected<void, std::string> save_ai_settings(const AiSettings& settings);

}  // namespace quorin::ai_optimizer

namespace quorin {

template <>
struct JsonDecoder<ai_optimizer::AiSettings> {
  static std::expected<ai_optimizer::AiSettings, std::string> decode(const Json& v) {
    return ai_optimizer::ai_settings_from_json(v);
  }
};

}  // namespace quorin
