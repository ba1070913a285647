#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "database/connection.h"
#include "prompt_template/template_store.h"

// The prompt templates as the program manages them: listing, reading, creating, updating
// and deleting, the rule that no two templates share a shortcut, the other shortcut checks
// of the template commands, and the seeding of the table at start-up.
//
// Threads: any (event loop, runtime tasks, the transcription worker, the input monitor).
// Every operation takes the process's database connection and holds its lock throughout,
// so a check and the write that depends on it cannot interleave with another operation;
// that lock is the only one taken here. `check_single_modifier` and `is_recording_hotkey`
// take none.
namespace quorin::prompt_template {

// The built-in templates, in their order; also what marks a migrated prompt built-in.
inline constexpr std::array<std::string_view, 5> kBuiltinTemplateIds = {
    "default", "prompt_1762443033628", "prompt_1762443033627", "prompt_1762443052557", "prompt_1762443052558"};
inline constexpr uint64_t kDefaultTimeoutMs = 5000;

// The argument `req` of create_prompt_template.
struct CreateTemplateRequest {
  std::string name;
  std::string content;
  std::optional<std::string> shortcut;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  uint64_t timeout_ms = kDefaultTimeoutMs;
};

// The argument `req` of update_prompt_template.
struct UpdateTemplateRequest {
  std::string id;
  std::string name;
  std::string content;
  std::optional<std::string> shortcut;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  uint64_t timeout_ms = kDefaultTimeoutMs;
};

// One prompt of the older list kept in ai_settings.json.
struct SeedPrompt {
  std::string id;
  std::string name;
  std::string content;
};

std::expected<std::vector<PromptTemplateRecord>, std::string> list_templates();
std::expected<std::optional<PromptTemplateRecord>, std::string> get_template(const std::string& id);

// Stores a new template ("prompt_" and the Unix milliseconds, not built-in, sort order 0).
// A blank shortcut is none; another is normalised and refused with "快捷键 {s} 已被占用"
// when another template has it. Nothing else of the request is checked.
std::expected<PromptTemplateRecord, std::string> create_template(const CreateTemplateRequest& request);

// Replaces the template's fields; "模板 {id} 不存在" for an unknown id. A blank shortcut removes it.
std::expected<PromptTemplateRecord, std::string> update_template(const UpdateTemplateRequest& request);

// "模板 {id} 不存在" for an unknown id.
std::expected<void, std::string> delete_template(const std::string& id);

// True when no template other than `exclude_id` has the shortcut once normalised.
std::expected<bool, std::string> is_shortcut_available(std::string_view shortcut,
                                                       const std::optional<std::string>& exclude_id);

// Whether a template other than `exclude_id` stores `normalized` (a stored shortcut that does
// not normalise is compared trimmed). Runs under the caller's lock of `connection`.
std::expected<bool, std::string> shortcut_in_use(database::Connection& connection, const std::string& normalized,
                                                 const std::optional<std::string>& exclude_id);

// "单修饰键仅支持 Alt（Windows），{s} 不受支持" for "Ctrl" and "Win" alone.
std::optional<std::string> check_single_modifier(std::string_view normalized);

// Whether `normalized` is the recording hotkey of ui_settings.json, read now; the stored
// hotkey's normalisation error when it has none.
std::expected<bool, std::string> is_recording_hotkey(const std::string& normalized);

// False for a lone Ctrl or Win, for the recording hotkey and for another template's
// shortcut; the normalisation's error for a shortcut that has none. Stores nothing.
std::expected<bool, std::string> validate_prompt_shortcut(std::string_view shortcut,
                                                          const std::optional<std::string>& exclude_id);

// A built-in template: no shortcut, provider or model, 5000 ms, created now.
PromptTemplateRecord new_builtin_template(std::string id, std::string name, std::string content, int32_t sort_order);

// On an empty table only: the built-in templates with the given texts, in order. Rows
// inserted before a failure stay.
std::expected<void, std::string> init_builtin_templates(std::span<const SeedPrompt> builtins);

// On an empty table only: the older prompt list, in order, built-in by id.
std::expected<void, std::string> migrate_from_json(std::span<const SeedPrompt> prompts);

}  // namespace quorin::prompt_template

namespace quorin {

template <>
struct JsonDecoder<prompt_template::CreateTemplateRequest> {
  static std::expected<prompt_template::CreateTemplateRequest, std::string> decode(const Json& v);
};

template <>
struct JsonDecoder<prompt_template::UpdateTemplateRequest> {
  static std::expected<prompt_template::UpdateTemplateRequest, std::string> decode(const Json& v);
};

}  // namespace quorin
