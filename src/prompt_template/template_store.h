#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "database/connection.h"

// The rows of the table prompt_templates and the statements on them. Nothing here opens,
// locks or logs: every operation runs on a connection its caller has locked, as one
// statement in autocommit mode. Errors are a Chinese prefix and the database's own text.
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

// Keys in field order; an absent shortcut, provider or model leaves its key out.
Json to_json(const PromptTemplateRecord& record);
Json to_json(const std::vector<PromptTemplateRecord>& records);

// Every row, by sort_order then created_at. Fails with "准备查询失败: …", "查询失败: …" or
// "解析行失败: …" (a row that does not fit the record fails the whole listing).
std::expected<std::vector<PromptTemplateRecord>, std::string> find_all_templates(database::Connection& connection);

// The row with this id, or none. Fails with "查询失败: …", a row that does not fit included.
std::expected<std::optional<PromptTemplateRecord>, std::string> find_template_by_id(database::Connection& connection,
                                                                                    const std::string& id);

// "创建模板失败: …", also for an id or a shortcut that another row has.
std::expected<void, std::string> insert_template(database::Connection& connection, const PromptTemplateRecord& record);

// Replaces name, content, shortcut, provider, model, time limit and update time of the row
// `record.id`; is_builtin, sort_order and created_at stay. "更新模板失败: …".
std::expected<void, std::string> update_template_row(database::Connection& connection,
                                                     const PromptTemplateRecord& record);

// "删除模板失败: …".
std::expected<void, std::string> delete_template_row(database::Connection& connection, const std::string& id);

}  // namespace quorin::prompt_template
