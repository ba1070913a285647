#include "prompt_template/template_store.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "common/unicode.h"

namespace quorin::prompt_template {
namespace {

constexpr std::array<const char*, 11> kColumns = {"id",          "name",       "content",    "shortcut",
                                                  "provider_id", "model_id",   "timeout_ms", "is_builtin",
                                                  "sort_order",  "created_at", "updated_at"};

// The eleven columns in record order, then the storage class of each: the mapping is strict
// about types, which SQLite itself is not.
constexpr const char* kListSql =
    "SELECT id, name, content, shortcut, provider_id, model_id, timeout_ms, is_builtin, sort_order, created_at, "
    "updated_at, typeof(id), typeof(name), typeof(content), typeof(shortcut), typeof(provider_id), "
    "typeof(model_id), typeof(timeout_ms), typeof(is_builtin), typeof(sort_order), typeof(created_at), "
    "typeof(updated_at) FROM prompt_templates ORDER BY sort_order ASC, created_at ASC";

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t len = unicode::decode_utf8_at(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

class RowReader {
 public:
  explicit RowReader(database::Statement& stmt) : stmt_(stmt) {}

  std::expected<std::string, std::string> text(int column) {
    auto value = optional_text(column);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(invalid_type(column));
    return std::move(**value);
  }

  std::expected<std::optional<std::string>, std::string> optional_text(int column) {
    const std::string type = type_of(column);
    if (type == "null") return std::optional<std::string>{};
    if (type != "text") return std::unexpected(invalid_type(column));
    std::string value = stmt_.column_text(column).value_or("");
    if (!valid_utf8(value))
      return std::unexpected(
          fmt::format("Invalid UTF-8 text at index: {}, name: {}", column, kColumns[static_cast<size_t>(column)]));
    return std::optional<std::string>(std::move(value));
  }

  std::expected<int64_t, std::string> integer(int column) {
    if (type_of(column) != "integer") return std::unexpected(invalid_type(column));
    return stmt_.column_int64(column);
  }

  std::expected<int32_t, std::string> int32(int column) {
    auto value = integer(column);
    if (!value) return std::unexpected(value.error());
    if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
      return std::unexpected(fmt::format("Integer {} is out of range at index {}", *value, column));
    }
    return static_cast<int32_t>(*value);
  }

 private:
  std::string type_of(int column) { return stmt_.column_text(column + static_cast<int>(kColumns.size())).value_or(""); }

  std::string invalid_type(int column) {
    std::string type = type_of(column);
    if (!type.empty()) type[0] = static_cast<char>(type[0] - 'a' + 'A');
    return fmt::format("Invalid column type {} at index: {}, name: {}", type, column,
                       kColumns[static_cast<size_t>(column)]);
  }

  database::Statement& stmt_;
};

std::expected<PromptTemplateRecord, std::string> map_row(database::Statement& stmt) {
  RowReader row(stmt);
  PromptTemplateRecord record;
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error());
  auto name = row.text(1);
  if (!name) return std::unexpected(name.error());
  auto content = row.text(2);
  if (!content) return std::unexpected(content.error());
  std::optional<std::string>* optionals[] = {&record.shortcut, &record.provider_id, &record.model_id};
  for (int i = 0; i < 3; ++i) {
    auto value = row.optional_text(3 + i);
    if (!value) return std::unexpected(value.error());
    *optionals[i] = std::move(*value);
  }
  auto timeout = row.integer(6);
  if (!timeout) return std::unexpected(timeout.error());
  auto builtin = row.int32(7);
  if (!builtin) return std::unexpected(builtin.error());
  auto sort_order = row.int32(8);
  if (!sort_order) return std::unexpected(sort_order.error());
  auto created = row.integer(9);
  if (!created) return std::unexpected(created.error());
  auto updated = row.integer(10);
  if (!updated) return std::unexpected(updated.error());
  record.id = std::move(*id);
  record.name = std::move(*name);
  record.content = std::move(*content);
  // The stored signed value carries the unsigned time limit bit for bit.
  record.timeout_ms = static_cast<uint64_t>(*timeout);
  record.is_builtin = *builtin != 0;
  record.sort_order = *sort_order;
  record.created_at = *created;
  record.updated_at = *updated;
  return record;
}

}  // namespace

std::expected<std::vector<PromptTemplateRecord>, std::string> find_all_templates(database::Connection& connection) {
  auto stmt = connection.prepare(kListSql);
  if (!stmt) return std::unexpected("准备查询失败: " + stmt.error());
  std::vector<PromptTemplateRecord> records;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected("解析行失败: " + row.error());
    if (!*row) break;
    auto record = map_row(*stmt);
    if (!record) return std::unexpected("解析行失败: " + record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

std::expected<std::vector<PromptTemplateRecord>, std::string> list_templates() {
  auto connection = database::get_connection();
  if (!connection) return std::unexpected(connection.error());
  return find_all_templates(**connection);
}

std::expected<std::optional<PromptTemplateRecord>, std::string> find_template_by_shortcut(
    std::string_view shortcut, const ShortcutNormalizer& normalize) {
  auto wanted = normalize(shortcut);
  if (!wanted) return std::unexpected(wanted.error());
  auto templates = list_templates();
  if (!templates) return std::unexpected(templates.error());
  for (auto& record : *templates) {
    if (!record.shortcut) continue;
    auto own = normalize(*record.shortcut);
    const std::string own_text = own ? *own : std::string(unicode::trim(*record.shortcut));
    if (own_text == *wanted) return std::optional<PromptTemplateRecord>(std::move(record));
  }
  return std::optional<PromptTemplateRecord>{};
}

}  // namespace quorin::prompt_template
