/*
 * Brings a database's schema up to the latest version, one numbered step at a time. The
 * schema_version table gets a row for each finished step, and its highest number tells the next
 * start where to go on. The first error ends the run, leaving the steps already recorded in place.
 */
#include "database/migrations.h"

#include <fmt/format.h>

#include "common/log.h"

namespace quorin::database {
namespace {

constexpr const char* kTarget = "quorin_lib::database::migrations";

// Runs only on databases below version 1, so editing it does not change existing ones; a later
// schema change needs a step of its own. Several templates may have a NULL shortcut, but an empty
// text counts as a value and can occur once.
constexpr const char* kV1 = R"(
-- 提示词模板表
CREATE TABLE IF NOT EXISTS prompt_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    content TEXT NOT NULL,
    shortcut TEXT UNIQUE,
    provider_id TEXT,
    model_id TEXT,
    timeout_ms INTEGER DEFAULT 5000,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

-- 快捷键唯一索引（仅非空值）
CREATE UNIQUE INDEX IF NOT EXISTS idx_prompt_templates_shortcut
ON prompt_templates(shortcut) WHERE shortcut IS NOT NULL;
)";

std::expected<int, std::string> current_version(Connection& db) {
  // MAX over an empty table yields one row holding NULL, which COALESCE turns into 0, the version
  // of a new database.
  auto stmt = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  const int64_t version = stmt->column_int64(0);
  // Checked before narrowing: 2147483648 is reported as an error instead of wrapping to a negative
  // version.
  if (version < INT32_MIN || version > INT32_MAX) {
    return std::unexpected(fmt::format("Integer {} is out of range at index 0", version));
  }
  return static_cast<int>(version);
}

// The version is the primary key, so recording the same one twice fails.
std::expected<void, std::string> record_version(Connection& db, int version) {
  auto stmt = db.prepare("INSERT INTO schema_version (version) VALUES (?1)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, static_cast<int64_t>(version)); !bound) return bound;
  if (auto done = stmt->step(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::expected<void, std::string> run_migrations(Connection& db) {
  if (auto created = db.execute_batch("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
      !created) {
    return std::unexpected("创建版本表失败: " + created.error());
  }
  auto current = current_version(db);
  if (!current) return std::unexpected("查询版本失败: " + current.error());
  logging::info(kTarget, fmt::format("[迁移] 当前版本: {}, 目标版本: {}", *current, kLatestSchemaVersion));

  // A new database has version 0 and starts at v = 1. One at or above the latest version skips the
  // loop and succeeds unchanged.
  for (int v = *current + 1; v <= kLatestSchemaVersion; ++v) {
    logging::info(kTarget, fmt::format("[迁移] 执行迁移: v{}", v));
    // Script and version row are separate steps; the scripts' IF NOT EXISTS makes a rerun
    // after an interruption between them harmless.
    if (v == 1) {
      if (auto applied = db.execute_batch(kV1); !applied) return std::unexpected("V1 迁移失败: " + applied.error());
      logging::info(kTarget, "[迁移] V1: prompt_templates 表已创建");
    }
    // Runs for each v, whether or not a branch above matched, so a new version number needs its
    // own branch or it is recorded without any change.
    if (auto recorded = record_version(db, v); !recorded) return std::unexpected("记录版本失败: " + recorded.error());
  }
  logging::info(kTarget, "[迁移] 迁移完成");
  return {};
}

}  // namespace quorin::database
