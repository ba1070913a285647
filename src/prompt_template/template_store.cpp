/*
 * Maps rows of prompt_templates to records and records to JSON, and runs the SQL that lists,
 * finds, inserts, updates and deletes them. Reads step a select and hand each row to map_row,
 * which checks every column through RowReader. Writes build a list of binders and pass it to run,
 * which matches them to the numbered parameters by position. Column order and parameter order
 * therefore have to agree between the SQL texts and the code. The functions take no lock
 * themselves, and the first error ends a call with a prefix naming the operation.
 */
#include "prompt_template/template_store.h"

#include <array>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"

namespace quorin::prompt_template {
namespace {

using database::StorageClass;

// Used only to name a column in error texts. An entry's index must equal its position in
// kSelectColumns, so index 6 reports timeout_ms.
constexpr std::array<const char*, 11> kColumns = {"id",          "name",       "content",    "shortcut",
                                                  "provider_id", "model_id",   "timeout_ms", "is_builtin",
                                                  "sort_order",  "created_at", "updated_at"};

// map_row reads by position: 0 to 2 are required texts, 3 to 5 optional texts, 6 to 10 integers. A
// column added or moved here must also change there and in kColumns.
constexpr const char* kSelectColumns =
    "SELECT id, name, content, shortcut, provider_id, model_id, timeout_ms, is_builtin, sort_order, created_at, "
    "updated_at FROM prompt_templates";
// This clause and kById are appended directly to kSelectColumns, hence the leading space. Rows
// equal in both sort keys have no defined order between them.
constexpr const char* kOrder = " ORDER BY sort_order ASC, created_at ASC";
constexpr const char* kById = " WHERE id = ?1";
constexpr const char* kInsertSql =
    "INSERT INTO prompt_templates (id, name, content, shortcut, provider_id, model_id, timeout_ms, is_builtin, "
    "sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
// Leaves is_builtin, sort_order and created_at as they are. The id stays ?1 although it comes last
// in the text, so the first seven parameters are numbered as in the insert.
constexpr const char* kUpdateSql =
    "UPDATE prompt_templates SET name = ?2, content = ?3, shortcut = ?4, provider_id = ?5, model_id = ?6, "
    "timeout_ms = ?7, updated_at = ?8 WHERE id = ?1";
constexpr const char* kDeleteSql = "DELETE FROM prompt_templates WHERE id = ?1";

// Reads the columns of the current row by position, strict about each value's storage
// class, which SQLite itself is not.
class RowReader {
 public:
  explicit RowReader(database::Statement& stmt) : stmt_(stmt) {}

  // For columns that must hold a value: NULL, which optional_text accepts, becomes an invalid type
  // error here.
  std::expected<std::string, std::string> text(int column) {
    auto value = optional_text(column);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(invalid_type(column));
    return std::move(**value);
  }

  // NULL gives an empty optional, while a stored empty string gives an optional holding "". The
  // storage class is checked before the text is fetched, because SQLite would otherwise convert a
  // number to text.
  std::expected<std::optional<std::string>, std::string> optional_text(int column) {
    const StorageClass type = stmt_.column_type(column);
    if (type == StorageClass::Null) return std::optional<std::string>{};
    if (type != StorageClass::Text) return std::unexpected(invalid_type(column));
    std::string value = stmt_.column_text(column).value_or("");
    // SQLite does not verify the encoding of stored text, so malformed bytes are caught here and
    // fail the row.
    if (!is_valid_utf8(value)) {
      return std::unexpected(fmt::format("Invalid UTF-8 text at index: {}, name: {}", column, name_of(column)));
    }
    return std::optional<std::string>(std::move(value));
  }

  // A real 5.0 or a text "5" is refused, not converted.
  std::expected<int64_t, std::string> integer(int column) {
    if (stmt_.column_type(column) != StorageClass::Integer) return std::unexpected(invalid_type(column));
    return stmt_.column_int64(column);
  }

  // Checks the range before narrowing: 2147483648 gives an error instead of wrapping to a negative
  // number.
  std::expected<int32_t, std::string> int32(int column) {
    auto value = integer(column);
    if (!value) return std::unexpected(value.error());
    if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
      return std::unexpected(fmt::format("Integer {} is out of range at index {}", *value, column));
    }
    return static_cast<int32_t>(*value);
  }

 private:
  // The index is not checked; column must be 0 to 10.
  static const char* name_of(int column) { return kColumns[static_cast<size_t>(column)]; }

  std::string invalid_type(int column) {
    return fmt::format("Invalid column type {} at index: {}, name: {}",
                       database::storage_class_name(stmt_.column_type(column)), column, name_of(column));
  }

  // Borrowed: the statement must outlive the reader and stand on a row while values are read.
  database::Statement& stmt_;
};

// Expects a statement whose last step produced a row. Columns are checked in order and the first
// misfit discards the whole record.
std::expected<PromptTemplateRecord, std::string> map_row(database::Statement& stmt) {
  RowReader row(stmt);
  PromptTemplateRecord record;
  // Array position equals column number, so the order of these pointers must follow the select.
  std::string* texts[] = {&record.id, &record.name, &record.content};
  for (int i = 0; i < 3; ++i) {
    auto value = row.text(i);
    if (!value) return std::unexpected(value.error());
    *texts[i] = std::move(*value);
  }
  // Columns 3 to 5: i = 2 reads column 5 into model_id.
  std::optional<std::string>* optionals[] = {&record.shortcut, &record.provider_id, &record.model_id};
  for (int i = 0; i < 3; ++i) {
    auto value = row.optional_text(3 + i);
    if (!value) return std::unexpected(value.error());
    *optionals[i] = std::move(*value);
  }
  // Negative values are accepted: a stored -1 becomes 18446744073709551615 in the record, and
  // id_and_request_binds casts it back to -1 on writing.
  auto timeout = row.integer(6);
  if (!timeout) return std::unexpected(timeout.error());
  // Any nonzero 32-bit value reads as true, though insert_template writes only 0 or 1.
  auto builtin = row.int32(7);
  if (!builtin) return std::unexpected(builtin.error());
  auto sort_order = row.int32(8);
  if (!sort_order) return std::unexpected(sort_order.error());
  auto created = row.integer(9);
  if (!created) return std::unexpected(created.error());
  auto updated = row.integer(10);
  if (!updated) return std::unexpected(updated.error());
  // The stored signed value carries the unsigned time limit bit for bit.
  record.timeout_ms = static_cast<uint64_t>(*timeout);
  record.is_builtin = *builtin != 0;
  record.sort_order = *sort_order;
  record.created_at = *created;
  record.updated_at = *updated;
  return record;
}

// An absent value is stored as NULL and an empty string as empty text, the same distinction
// optional_text makes when reading.
std::expected<void, std::string> bind_optional(database::Statement& stmt, int index,
                                               const std::optional<std::string>& value) {
  return value ? stmt.bind(index, std::string_view(*value)) : stmt.bind_null(index);
}

using Bind = std::function<std::expected<void, std::string>(int)>;

// Binds the statement's parameters in order and runs it to its end.
std::expected<void, std::string> run(database::Statement& stmt, const std::vector<Bind>& binds) {
  // SQLite numbers parameters from 1, so the first binder in the list fills ?1.
  int index = 1;
  for (const auto& bind : binds) {
    // A failed bind returns before the step, so the statement never runs with parameters missing.
    if (auto bound = bind(index++); !bound) return bound;
  }
  // One step completes these statements, as none of them returns rows; the step's row flag is
  // ignored.
  if (auto stepped = stmt.step(); !stepped) return std::unexpected(stepped.error());
  return {};
}

// ?1 to ?7 of both the insert and the update: the id and the fields a request sets.
std::vector<Bind> id_and_request_binds(database::Statement& s, const PromptTemplateRecord& r) {
  // The lambdas refer to the caller's statement and record, so both must outlive the list. Its
  // order is the parameter order.
  return {
      [&](int i) { return s.bind(i, std::string_view(r.id)); },
      [&](int i) { return s.bind(i, std::string_view(r.name)); },
      [&](int i) { return s.bind(i, std::string_view(r.content)); },
      [&](int i) { return bind_optional(s, i, r.shortcut); },
      [&](int i) { return bind_optional(s, i, r.provider_id); },
      [&](int i) { return bind_optional(s, i, r.model_id); },
      [&](int i) { return s.bind(i, static_cast<int64_t>(r.timeout_ms)); },
  };
}

}  // namespace

Json to_json(const PromptTemplateRecord& record) {
  Json out = Json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["content"] = record.content;
  // An absent optional leaves its key out instead of writing null.
  if (record.shortcut) out["shortcut"] = *record.shortcut;
  if (record.provider_id) out["provider_id"] = *record.provider_id;
  if (record.model_id) out["model_id"] = *record.model_id;
  out["timeout_ms"] = record.timeout_ms;
  out["is_builtin"] = record.is_builtin;
  out["sort_order"] = record.sort_order;
  out["created_at"] = record.created_at;
  out["updated_at"] = record.updated_at;
  return out;
}

Json to_json(const std::vector<PromptTemplateRecord>& records) {
  // Starting from an array makes an empty list come out as [] and not null.
  Json out = Json::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

std::expected<std::vector<PromptTemplateRecord>, std::string> find_all_templates(database::Connection& connection) {
  auto stmt = connection.prepare(std::string(kSelectColumns) + kOrder);
  if (!stmt) return std::unexpected("准备查询失败: " + stmt.error());
  std::vector<PromptTemplateRecord> records;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected("解析行失败: " + row.error());
    if (!*row) break;
    auto record = map_row(*stmt);
    // One unreadable row fails the whole listing; the records read so far are dropped.
    if (!record) return std::unexpected("解析行失败: " + record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

// Three outcomes: an error, an empty optional when no row has the id, or the record. Only the
// first row is read.
std::expected<std::optional<PromptTemplateRecord>, std::string> find_template_by_id(database::Connection& connection,
                                                                                    const std::string& id) {
  auto stmt = connection.prepare(std::string(kSelectColumns) + kById);
  if (!stmt) return std::unexpected("查询失败: " + stmt.error());
  if (auto bound = stmt->bind(1, std::string_view(id)); !bound) return std::unexpected("查询失败: " + bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected("查询失败: " + row.error());
  if (!*row) return std::optional<PromptTemplateRecord>{};
  auto record = map_row(*stmt);
  if (!record) return std::unexpected("查询失败: " + record.error());
  return std::optional<PromptTemplateRecord>(std::move(*record));
}

std::expected<void, std::string> insert_template(database::Connection& connection, const PromptTemplateRecord& r) {
  auto stmt = connection.prepare(kInsertSql);
  if (!stmt) return std::unexpected("创建模板失败: " + stmt.error());
  auto& s = *stmt;
  std::vector<Bind> binds = id_and_request_binds(s, r);
  // Continues the list at ?8 to ?11: is_builtin, sort_order, created_at, updated_at.
  binds.insert(binds.end(),
               {[&](int i) { return s.bind(i, static_cast<int64_t>(r.is_builtin ? 1 : 0)); },
                [&](int i) { return s.bind(i, static_cast<int64_t>(r.sort_order)); },
                [&](int i) { return s.bind(i, r.created_at); }, [&](int i) { return s.bind(i, r.updated_at); }});
  auto done = run(s, binds);
  if (!done) return std::unexpected("创建模板失败: " + done.error());
  return {};
}

// Success means the statement ran, even if no row had the id. Changes to is_builtin, sort_order or
// created_at in the record are not written.
std::expected<void, std::string> update_template_row(database::Connection& connection, const PromptTemplateRecord& r) {
  auto stmt = connection.prepare(kUpdateSql);
  if (!stmt) return std::unexpected("更新模板失败: " + stmt.error());
  auto& s = *stmt;
  std::vector<Bind> binds = id_and_request_binds(s, r);
  // updated_at is ?8 here but ?11 in the insert, which is why the shared list stops at ?7.
  binds.emplace_back([&](int i) { return s.bind(i, r.updated_at); });
  auto done = run(s, binds);
  if (!done) return std::unexpected("更新模板失败: " + done.error());
  return {};
}

// Deleting an id that has no row also succeeds.
std::expected<void, std::string> delete_template_row(database::Connection& connection, const std::string& id) {
  auto stmt = connection.prepare(kDeleteSql);
  if (!stmt) return std::unexpected("删除模板失败: " + stmt.error());
  auto& s = *stmt;
  auto done = run(s, {[&](int i) { return s.bind(i, std::string_view(id)); }});
  if (!done) return std::unexpected("删除模板失败: " + done.error());
  return {};
}

}  // namespace quorin::prompt_template
