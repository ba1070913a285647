#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quorin::database {

// The kind of value that one column of a result row holds; SQLite keeps it per value, not
// per column, so a reader that is strict about types asks for it before reading.
enum class StorageClass { Integer, Float, Text, Blob, Null };

// "Integer", "Real", "Text", "Blob" or "Null".
const char* storage_class_name(StorageClass storage);

// One prepared statement; finalised when dropped. Parameters and columns count as SQLite
// counts them (parameters from 1, columns from 0).
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt);

  std::expected<void, std::string> bind(int index, int64_t value);
  std::expected<void, std::string> bind(int index, std::string_view value);
  std::expected<void, std::string> bind_null(int index);

  // True when a row is ready, false when the statement has finished.
  std::expected<bool, std::string> step();

  // The storage class of the column's value in the current row, as stored (no conversion).
  StorageClass column_type(int column);
  int64_t column_int64(int column);
  // Absent for NULL.
  std::optional<std::string> column_text(int column);

 private:
  std::expected<void, std::string> check(int rc);
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// One SQLite connection; closed when dropped. Error texts are the library's own.
class Connection {
 public:
  // Read-write, created when missing, URI file names, no internal mutex: the owner
  // serialises every use. Extended result codes on, busy timeout 5000 ms.
  static std::expected<Connection, std::string> open(const std::filesystem::path& path);

  // Runs one or more statements separated by semicolons.
  std::expected<void, std::string> execute_batch(const std::string& sql);
  std::expected<Statement, std::string> prepare(std::string_view sql);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::string error_text() const;
  std::unique_ptr<sqlite3, Closer> db_;
};

// Opens quorin.db in the application data directory, switches foreign keys on, brings the
// schema up to date and keeps the connection for the rest of the process.
std::expected<void, std::string> init_database();

// Opens the database at `path` and runs the migrations; what init_database does before it
// keeps the connection.
std::expected<Connection, std::string> open_database(const std::filesystem::path& path);

// The process-wide connection, locked for as long as this value lives. Hold it for one
// complete operation and never across a wait for other work.
class ConnectionLock {
 public:
  ConnectionLock(std::unique_lock<std::mutex> lock, Connection& connection)
      : lock_(std::move(lock)), connection_(&connection) {}
  Connection& operator*() { return *connection_; }
  Connection* operator->() { return connection_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* connection_;
};

// Fails with "数据库未初始化，请先调用 init_database" until init_database has succeeded.
std::expected<ConnectionLock, std::string> get_connection();

}  // namespace quorin::database
