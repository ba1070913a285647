#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/json.h"
#include "core/app_handle.h"
#include "core/dispatcher.h"
#include "mcp/mcp_server.h"

// Starting and stopping the process's MCP server, its status and its configuration file, for
// the front end and for the start at launch.
//
// Threads: any but a task thread for start, stop and the status query: they serialise on the
// server slot's lock, which a stop holds through the worker stop and its 100 ms wait.
namespace quorin::mcp {

inline constexpr int kStopGraceMs = 100;

// Binds 127.0.0.1:`port`, starts the job worker and serves. "MCP 服务已在运行" while the
// slot holds a server; "端口 {port} 绑定失败: {cause}。可能端口已被占用。" when the bind fails,
// which starts nothing. `app` must live while the server runs.
std::expected<void, std::string> start_mcp_server_impl(AppHandle& app, uint16_t port = MCP_PORT);

// Empties the slot, stops the worker (failing the unfinished jobs), then shuts the server
// down and answers 100 ms later. "MCP 服务未在运行" when the slot is empty.
std::expected<void, std::string> stop_mcp_server();

// {"running": whether the slot holds a server, "port": MCP_PORT}.
Json get_mcp_status();

// The start at launch: runs once, when mcp_config.json says enabled; failures are logged.
void auto_start_mcp_server(AppHandle& app);

// start_mcp_server, stop_mcp_server, get_mcp_status, get_mcp_config, save_mcp_config.
void register_commands(Dispatcher& d);

}  // namespace quorin::mcp
