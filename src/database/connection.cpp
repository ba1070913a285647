/*
 * Wraps SQLite's connection and statement handles in owning types and keeps one connection for the
 * whole process. open_database opens a file, switches foreign keys on and runs the migrations;
 * init_database does this for the application's own file and stores the result in a slot. After
 * that, get_connection lends the stored connection out under a mutex, one holder at a time.
 * Failures travel up as texts, with a prefix for the step that failed in open_database.
 */
#include "database/connection.h"

#include <system_error>

#include <sqlite3.h>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/quoted.h"
#include "database/migrations.h"

namespace quorin::database {
namespace {

constexpr const char* kTarget = "quorin_lib::database::connection";
// With NOMUTEX SQLite does not serialise calls on the connection; for the shared one, use_mutex
// does.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

// The one connection of the process: filled once by init_database, never cleared.
struct Slot {
  // Held just long enough to read or set the pointer, whereas use_mutex stays locked for a
  // borrower's whole operation.
  std::mutex fill_mutex;
  std::unique_ptr<Connection> connection;
  std::mutex use_mutex;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

Statement::Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// The text is that of the connection's latest failure, so it must be read before another call on
// the same connection.
std::expected<void, std::string> Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_.get()))));
}

std::expected<void, std::string> Statement::bind(int index, int64_t value) {
  return check(sqlite3_bind_int64(stmt_.get(), index, value));
}

std::expected<void, std::string> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end before step.
  // The length is explicit and no terminator is needed; a view with a null data pointer binds
  // NULL, not empty text.
  return check(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> Statement::bind_null(int index) {
  return check(sqlite3_bind_null(stmt_.get(), index));
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_.get()))));
}

const char* storage_class_name(StorageClass storage) {
  switch (storage) {
    case StorageClass::Integer: return "Integer";
    case StorageClass::Float: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
    case StorageClass::Null: return "Null";
  }
  return "Null";
}

StorageClass Statement::column_type(int column) {
  switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Float;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

int64_t Statement::column_int64(int column) { return sqlite3_column_int64(stmt_.get(), column); }

std::optional<std::string> Statement::column_text(int column) {
  // The type is asked first because reading the value as text may convert it, after which the
  // reported type is undefined.
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  // The byte count is read after the text, when any conversion to UTF-8 is done. The copy is
  // needed because SQLite's pointer lasts only until the next step, and the length keeps embedded
  // zero bytes.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

// The v2 close waits for statements not yet finalised, so a Statement may be dropped after its
// Connection.
void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

std::string Connection::error_text() const { return sqlite3_errmsg(db_.get()); }

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  // Owned before the result is checked, since SQLite normally returns a handle even when opening
  // fails, and that handle must be closed too.
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    // There is no handle when SQLite could not allocate one, so the text then comes from the code
    // alone. The mask below keeps the primary code: an extended 526 gives 526 & 0xFF = 14, which
    // is SQLITE_CANTOPEN.
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    // "unable to open database file" alone does not say which file.
    if ((rc & 0xFF) == SQLITE_CANTOPEN) text += ": " + path.string();
    return std::unexpected(std::move(text));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return connection;
}

std::expected<void, std::string> Connection::execute_batch(const std::string& sql) {
  // Stops at the first failing statement; those before it stay in effect unless the script opened
  // a transaction itself.
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error_text());
  }
  return {};
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement of the text; what follows it is ignored without an error.
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(error_text());
  }
  return Statement(stmt);
}

std::expected<Connection, std::string> open_database(const std::filesystem::path& path) {
  // A bare file name has no parent, and there is then no directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("创建数据库目录失败: " + io_error_text(ec));
  }
  logging::info(kTarget, "[数据库] 初始化数据库: " + quote(path));
  auto connection = Connection::open(path);
  if (!connection) return std::unexpected("打开数据库失败: " + connection.error());
  // SQLite keeps this setting per connection, not in the file, so it has to be set at each
  // opening.
  if (auto fk = connection->execute_batch("PRAGMA foreign_keys = ON;"); !fk) {
    return std::unexpected("启用外键约束失败: " + fk.error());
  }
  if (auto migrated = run_migrations(*connection); !migrated) return std::unexpected(migrated.error());
  return connection;
}

std::expected<void, std::string> init_database() {
  auto path = app_data_path("quorin.db");
  if (!path) return std::unexpected(path.error());
  auto connection = open_database(*path);
  if (!connection) return std::unexpected(connection.error());
  {
    // Opening and migrating are already done when the slot is checked. A second call therefore
    // does that work too, then fails here and closes its own connection on return.
    Slot& s = slot();
    std::lock_guard lock(s.fill_mutex);
    if (s.connection) return std::unexpected(std::string("数据库已初始化"));
    s.connection = std::make_unique<Connection>(std::move(*connection));
  }
  logging::info(kTarget, "[数据库] 初始化完成");
  return {};
}

std::expected<ConnectionLock, std::string> get_connection() {
  Slot& s = slot();
  Connection* connection = nullptr;
  {
    std::lock_guard lock(s.fill_mutex);
    connection = s.connection.get();
  }
  if (!connection) return std::unexpected(std::string("数据库未初始化，请先调用 init_database"));
  // Blocks until the previous holder drops its lock. The mutex is not recursive, so a thread must
  // not ask again while it still holds one. The pointer outlives the first lock because a filled
  // slot is never reset.
  return ConnectionLock(std::unique_lock(s.use_mutex), *connection);
}

}  // namespace quorin::database
