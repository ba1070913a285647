#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mcp/mcp_server.h"

// mcp_config.json in the application data folder: whether the MCP server starts at launch,
// and a port that is stored and shown but selects nothing (the server always binds MCP_PORT).
//
// Threads: any; the file has no lock, so of two saves at once the later one wins.
namespace quorin::mcp {

inline constexpr const char* kMcpConfigFile = "mcp_config.json";

struct McpConfig {
  bool enabled = false;
  uint16_t port = MCP_PORT;
  bool operator==(const McpConfig&) const = default;
};

// {"enabled": …, "port": …} in this order.
Json to_json(const McpConfig& config);

// An object with both keys (others ignored, none repeated) or the array [enabled, port]. The
// error is the reader's description.
std::expected<McpConfig, std::string> read_mcp_config(std::string_view text);
// The two keys pretty-printed with two spaces, no line feed at the end.
std::string write_mcp_config(const McpConfig& config);

// The file's path, its folder created.
std::expected<std::filesystem::path, std::string> mcp_config_path();
// The stored record, or the defaults (enabled false, MCP_PORT) when there is no file; a file
// that cannot be read or understood is an error and is left as it is.
std::expected<McpConfig, std::string> load_mcp_config();
// Replaces the file through a temporary file, so a crash leaves the old or the new content.
std::expected<void, std::string> save_mcp_config_file(const McpConfig& config);

}  // namespace quorin::mcp
