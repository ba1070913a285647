#pragma once

#include <expected>
#include <string>

#include "database/connection.h"

namespace quorin::database {

inline constexpr int kLatestSchemaVersion = 1;

// Brings the schema from the version recorded in schema_version up to the latest one.
std::expected<void, std::string> run_migrations(Connection& connection);

}  // namespace quorin::database
