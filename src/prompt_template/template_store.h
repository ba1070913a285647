#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"

// Prompt templates as the table prompt_templates keeps them, read-only: the rows in display
// order, and the template that a shortcut belongs to. Any thread; every read holds the
// database connection's lock for its whole length.
namespace quorin::prompt_template {

// One row of prompt_templates.
struct PromptTemplateRecord {
  std::string id;
  std::string name;
  std::string content;                  // the system prompt
  std::optional<std::string> shortcut;  // normalised hotkey text
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  uint64_t timeout_ms = 5000;
  bool is_builtin = false;
  int32_t sort_order = 0;
  int64_t created_at = 0;  // Unix seconds
  int64_t updated_at = 0;

  bool operator==(const PromptTemplateRecord&) const = default;
};

// Every row, by sort_order then created_at, on a connection the caller has locked. Fails with
// "准备查询失败: …", "查询失败: …" or "解析行失败: …" (a row that does not fit the record).
std::expected<std::vector<PromptTemplateRecord>, std::string> find_all_templates(database::Connection& connection);

// Every template in display order, from the process's database.
std::expected<std::vector<PromptTemplateRecord>, std::string> list_templates();

// The hotkey notation's normaliser: the normalised text or its error text.
using ShortcutNormalizer = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The first template in display order whose shortcut, normalised (or only trimmed when it
// cannot be), equals `shortcut` normalised; none when no template has it. Fails with the
// normaliser's text for `shortcut` or with the listing's text. Writes no log line.
std::expected<std::optional<PromptTemplateRecord>, std::string> find_template_by_shortcut(
    std::string_view shortcut, const ShortcutNormalizer& normalize);

}  // namespace quorin::prompt_template
