/*
 * Keeps the dictionary file and the copy in AppState in step. At start-up init_replace_dict loads
 * the file or creates it with default rules; apply_replace_dict then works from the copy in memory
 * without touching the disk. store_postprocess_config goes the other way: it writes the file first
 * and swaps the copy last, so a failure on the way leaves the rules in memory as they were.
 */
#include "replace_dict/replace_dict.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "http_utils/app_api_http.h"
#include "replace_dict/replace_dict_file.h"

#ifndef QUORIN_DEFAULT_RULE_EMAIL
// A build may define its own value, which must be a string literal because the check below takes
// its size.
#define QUORIN_DEFAULT_RULE_EMAIL "me@example.com"
#endif

namespace quorin::replace_dict {
namespace {

constexpr const char* kTarget = "quorin_lib::replace_dict";
// default_replace_dict ignores insertion errors, so an overlong value would silently lose the
// rule; this stops the build instead. The size counts bytes less the closing null, and UTF-8 text
// never has more characters than bytes.
static_assert(sizeof(QUORIN_DEFAULT_RULE_EMAIL) - 1 <= kMaxValueChars, "the default e-mail rule would be refused");

// The file is always saved here; only where an account service is configured does the save
// answer like the service's other failures.
CommandError save_error(std::string details) {
  if (!http_utils::has_account_service())
    return CommandError::make(5012, "error.file.write_failed", "无法保存词典文件，请检查磁盘空间和文件权限")
        .with_details(std::move(details));
  return CommandError::make(5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试")
      .with_details(std::move(details));
}

}  // namespace

ReplaceDictConfig default_replace_dict() {
  // The flag starts as true, so the first rule also turns "F二" into "F2".
  ReplaceDictConfig config;
  const std::pair<const char*, const char*> rules[] = {
      {"f二", "F2"},
      {"洗衣机", "袭击"},
      {"我的邮箱", QUORIN_DEFAULT_RULE_EMAIL},
      {"翻译提示词", "请遵守“信达雅”的原则，将以下内容翻译成中文，保留原有格式，保留原意，同时做到不重不漏："},
  };
  for (const auto& [key, value] : rules) (void)insert_replace_rule(config, key, value);
  return config;
}

std::expected<ReplaceDictConfig, std::string> init_replace_dict(AppHandle&) {
  auto path = app_data_path(kFileName);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // An existing file is used even when it holds no rules, so the defaults do not come back after a
  // user deletes them all.
  if (std::filesystem::exists(*path, ec)) return load_replace_dict_file(*path);
  logging::info(kTarget, "[替换词典] 配置文件不存在，创建默认规则");
  ReplaceDictConfig config = default_replace_dict();
  if (auto saved = save_replace_dict_file(*path, config); !saved) return std::unexpected(saved.error());
  logging::info(kTarget, fmt::format("[替换词典] 已写入默认规则，共 {} 条", config.replace_map.size()));
  return config;
}

ReplaceResult apply_replace_dict(const AppState& state, std::string_view text) {
  return state.replace_dict.with([&](const ReplaceDictConfig& config) {
    if (config.replace_map.empty()) return ReplaceResult{std::string(text), 0};
    ReplaceResult result = apply_rules(config, text);
    // The info line carries just the number of replacements; the spoken text itself is logged at
    // debug level.
    if (result.count > 0) {
      logging::info(kTarget, fmt::format("[替换词典] 替换了 {} 处", result.count));
      logging::debug(kTarget, fmt::format("[替换词典] 原文: {}", text));
      logging::debug(kTarget, fmt::format("[替换词典] 结果: {}", result.text));
    }
    return result;
  });
}

std::expected<bool, CommandError> store_postprocess_config(AppHandle& app, const SaveReplaceDictPayload& payload) {
  auto path = app_data_path(kFileName);
  if (!path) return std::unexpected(save_error(path.error()));
  logging::info(kTarget, fmt::format("保存替换词典到持久化路径: {}", path->string()));
  if (auto saved = save_replace_dict(*path, payload); !saved) {
    const std::string& text = saved.error();
    // Refused rules arrive as plain text and are told apart by wording: "过长" comes from the
    // messages of insert_replace_rule. Rewording those without adapting this test would report a
    // refused rule as a failed file save.
    if (text.find("过长") != std::string::npos || text.find("验证") != std::string::npos) {
      return std::unexpected(CommandError::make(3001, "error.validation.failed", text));
    }
    return std::unexpected(save_error(text));
  }
  // Reading back through the loader used at start-up gives memory the same rules the next start
  // would load from this file.
  auto reloaded = load_replace_dict_file(*path);
  if (!reloaded) return std::unexpected(save_error(reloaded.error()));
  // Counted before the move below gives the config away.
  const size_t count = reloaded->replace_map.size();
  app.state().replace_dict.set(std::move(*reloaded));
  logging::info(kTarget, fmt::format("保存替换词典成功，已更新内存缓存，共 {} 条规则", count));
  return true;
}

}  // namespace quorin::replace_dict
