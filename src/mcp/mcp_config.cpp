/*
 * Reads and writes the MCP server's small configuration record as JSON. Loading finds the path,
 * reads the text and parses it, with the object and the array form meeting in one decoding step;
 * saving renders the record and replaces the file. Errors travel upwards as text, and the load and
 * save functions put the failed step in front. Both need the data folder, which is created on the
 * way if it is missing.
 */
#include "mcp/mcp_config.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"

namespace quorin::mcp {
namespace {

constexpr const char* kTarget = "quorin_lib::mcp::mcp_config";
constexpr const char* kRecord = "struct McpConfig";

// Decodes enabled first, so if both values are wrong the error speaks of enabled alone.
std::expected<McpConfig, std::string> config_from(const Json& enabled, const Json& port) {
  auto e = decode_json<bool>(enabled);
  if (!e) return std::unexpected(e.error());
  auto p = decode_json<uint16_t>(port);
  if (!p) return std::unexpected(p.error());
  return McpConfig{*e, *p};
}

}  // namespace

Json to_json(const McpConfig& config) {
  Json out = Json::object();
  out["enabled"] = config.enabled;
  out["port"] = config.port;
  return out;
}

std::expected<McpConfig, std::string> read_mcp_config(std::string_view text) {
  // The strict reading refuses a key given twice.
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  // The array form goes by position: [true, 8080] means enabled with port 8080, while [true] fails
  // with "invalid length 1, expected struct McpConfig with 2 elements".
  if (parsed->is_array()) {
    if (parsed->size() != 2) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with 2 elements", parsed->size(), kRecord));
    }
    return config_from((*parsed)[0], (*parsed)[1]);
  }
  if (!parsed->is_object()) return std::unexpected(json_invalid_type(*parsed, kRecord));
  auto enabled = parsed->find("enabled");
  // Neither key falls back to a default. An empty object is reported as lacking enabled, the first
  // one looked up.
  if (enabled == parsed->end()) return std::unexpected(std::string("missing field `enabled`"));
  auto port = parsed->find("port");
  if (port == parsed->end()) return std::unexpected(std::string("missing field `port`"));
  return config_from(*enabled, *port);
}

std::string write_mcp_config(const McpConfig& config) { return to_pretty_json(to_json(config)); }

std::expected<std::filesystem::path, std::string> mcp_config_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(std::string("无法获取应用数据目录"));
  std::error_code ec;
  if (!std::filesystem::is_directory(*dir, ec)) {
    // create_directories also returns false, with no error set, when the folder already exists,
    // for instance because another thread has just made it. Only a set error code counts as
    // failure.
    if (!std::filesystem::create_directories(*dir, ec) && ec) {
      return std::unexpected("创建配置目录失败: " + io_error_text(ec));
    }
  }
  return *dir / kMcpConfigFile;
}

std::expected<McpConfig, std::string> load_mcp_config() {
  auto path = mcp_config_path();
  if (!path) return std::unexpected(path.error());
  struct stat metadata{};
  // Whatever keeps the metadata from being read counts as no file.
  if (::stat(path->c_str(), &metadata) != 0) {
    logging::info(kTarget, "[MCP] 配置文件不存在，使用默认配置");
    // Nothing is written here, so reading the defaults does not create the file; the first save
    // does.
    return McpConfig{};
  }
  auto text = read_utf8_file(*path);
  if (!text) return std::unexpected("读取配置文件失败: " + text.error());
  auto config = read_mcp_config(*text);
  if (!config) return std::unexpected("解析配置文件失败: " + config.error());
  logging::info(kTarget, fmt::format("[MCP] 已加载配置: enabled={}, port={}", config->enabled, config->port));
  return config;
}

std::expected<void, std::string> save_mcp_config_file(const McpConfig& config) {
  auto path = mcp_config_path();
  if (!path) return std::unexpected(path.error());
  if (auto written = write_file_atomic(*path, write_mcp_config(config)); !written) {
    return std::unexpected("写入配置文件失败: " + written.error());
  }
  logging::info(kTarget, fmt::format("[MCP] 配置已保存: enabled={}, port={}", config.enabled, config.port));
  return {};
}

}  // namespace quorin::mcp
