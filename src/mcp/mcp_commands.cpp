/*
 * Starts and stops the MCP server together with its job worker, and offers both, with the status
 * and the stored configuration, as dispatcher commands. The server slot is the shared state: its
 * mutex is held through a whole start or stop, so the two cannot overlap, and a filled slot means
 * running. A start binds, starts the worker, serves and fills the slot, in that order; a stop
 * empties the slot before it ends the worker and the server.
 */
#include "mcp/mcp_commands.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "mcp/job_manager.h"
#include "mcp/job_worker.h"
#include "mcp/mcp_config.h"

namespace quorin::mcp {
namespace {

constexpr const char* kTarget = "quorin_lib::mcp::mcp_command";
constexpr const char* kServerTarget = "quorin_lib::mcp::mcp_server";

}  // namespace

std::expected<void, std::string> start_mcp_server_impl(AppHandle& app, uint16_t port) {
  logging::info(kTarget, "[MCP] 收到启动请求");
  McpServerSlot& slot = mcp_server_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.server) {
    logging::warn(kTarget, "[MCP] 服务器已在运行");
    return std::unexpected(std::string("MCP 服务已在运行"));
  }
  auto server = McpHttpServer::bind(port, McpContext{job_manager(), job_worker()});
  if (!server) {
    std::string error = fmt::format("端口 {} 绑定失败: {}。可能端口已被占用。", port, server.error());
    logging::error(kTarget, "[MCP] 服务器启动失败: " + error);
    return std::unexpected(std::move(error));
  }
  // Started before the server serves, since a job enqueued without a running worker would be
  // answered "not_initialized".
  job_worker().start_job_worker(app);
  logging::info(kServerTarget, fmt::format("[MCP] 服务器启动成功，监听 127.0.0.1:{}", (*server)->port()));
  (*server)->serve();
  slot.server = std::move(*server);
  logging::info(kTarget, "[MCP] 服务器启动成功");
  return {};
}

std::expected<void, std::string> stop_mcp_server() {
  logging::info(kTarget, "[MCP] 收到停止请求");
  McpServerSlot& slot = mcp_server_slot();
  std::lock_guard lock(slot.mutex);
  std::shared_ptr<McpHttpServer> server = std::move(slot.server);
  if (!server) {
    logging::warn(kTarget, "[MCP] 服务器未在运行");
    return std::unexpected(std::string("MCP 服务未在运行"));
  }
  logging::info(kServerTarget, "[MCP] 正在停止服务器...");
  // The worker first, so that no job is taken while the server winds down.
  job_worker().stop_job_worker();
  server->shut_down();
  // The slot's lock is still held here, so a new start cannot try to bind until the wait is over
  // and this reference to the server is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(kStopGraceMs));
  server.reset();
  logging::info(kTarget, "[MCP] 服务器已停止");
  return {};
}

Json get_mcp_status() {
  McpServerSlot& slot = mcp_server_slot();
  bool running = false;
  {
    std::lock_guard lock(slot.mutex);
    running = slot.server != nullptr;
  }
  Json status = Json::object();
  status["running"] = running;
  // The constant, whether or not a server runs; neither the configuration file nor the bound
  // socket is asked.
  status["port"] = MCP_PORT;
  return status;
}

void auto_start_mcp_server(AppHandle& app) {
  auto config = load_mcp_config();
  if (!config) {
    logging::error(kTarget, "[MCP] 加载配置失败: " + config.error());
    return;
  }
  // A missing file also ends here, because loading then yields the defaults with enabled false.
  if (!config->enabled) {
    logging::info(kTarget, "[MCP] 配置未启用，跳过自动启动");
    return;
  }
  logging::info(kTarget, "[MCP] 配置已启用，自动启动服务");
  // Called without a port, so the default MCP_PORT applies and config->port is not used.
  if (auto started = start_mcp_server_impl(app); !started) {
    logging::error(kTarget, "[MCP] 自动启动失败: " + started.error());
  }
}

void register_commands(Dispatcher& d) {
  // The three that take the server slot's lock may wait for a stop (its worker stop and
  // grace): they run on the blocking pool. The file commands are short.
  d.add("start_mcp_server", RunMode::Blocking,
        [](CommandContext& ctx) -> CommandResult { return null_or_error(start_mcp_server_impl(ctx.app)); });
  d.add("stop_mcp_server", RunMode::Blocking,
        [](CommandContext&) -> CommandResult { return null_or_error(stop_mcp_server()); });
  d.add("get_mcp_status", RunMode::Blocking, [](CommandContext&) -> CommandResult { return get_mcp_status(); });
  d.add("get_mcp_config", RunMode::Task, [](CommandContext&) -> CommandResult {
    auto config = load_mcp_config();
    if (!config) return std::unexpected(CommandFailure(config.error()));
    return to_json(*config);
  });
  // Only the switch comes from the caller. The port is written as MCP_PORT, replacing another
  // value in the file, and a running server is neither started nor stopped by the save.
  d.add("save_mcp_config", RunMode::Task, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(enabled, bool, ctx, "enabled");
    logging::info(kTarget, fmt::format("[MCP] 保存配置: enabled={}", enabled));
    return null_or_error(save_mcp_config_file(McpConfig{enabled, MCP_PORT}));
  });
}

}  // namespace quorin::mcp
