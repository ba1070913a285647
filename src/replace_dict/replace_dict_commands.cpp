/*
 * Connects the dictionary editor to the dictionary through two dispatcher commands. Loading reads
 * the file and returns it as JSON, while saving checks the login and then leaves validation,
 * writing and the swap in memory to store_postprocess_config.
 */
#include "replace_dict/replace_dict_commands.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "http_utils/token_storage.h"
#include "replace_dict/replace_dict.h"
#include "replace_dict/replace_dict_file.h"

namespace quorin::replace_dict {
namespace {

constexpr const char* kTarget = "quorin_lib::replace_dict";

// Answers from the file, not from AppState, so a change made on disk shows here before
// apply_replace_dict uses it. A missing file gives an empty dictionary, not an error.
CommandResult get_postprocess_config() {
  auto path = app_data_path(kFileName);
  if (!path) return std::unexpected(CommandFailure(path.error()));
  logging::debug(kTarget, fmt::format("加载替换词典，持久化路径: {}", path->string()));
  auto config = load_replace_dict_file(*path);
  if (!config) return std::unexpected(CommandFailure(config.error()));
  logging::info(kTarget, fmt::format("加载替换词典，共 {} 条规则", config->replace_map.size()));
  return replace_dict_to_json(*config);
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.add("get_postprocess_config", RunMode::Direct, [](CommandContext&) { return get_postprocess_config(); });
  // The login check may wait for the Secret Service to hand out the token's key.
  d.add("save_postprocess_config", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(payload, SaveReplaceDictPayload, ctx, "payload");
    // Checked before the store, so a caller who is not signed in changes neither the file nor
    // memory.
    if (auto login = http_utils::require_login(*ctx.app.devices().key_store); !login)
      return std::unexpected(CommandFailure(login.error()));
    auto stored = store_postprocess_config(ctx.app, payload);
    if (!stored) return std::unexpected(CommandFailure(stored.error()));
    return Json(*stored);
  });
}

}  // namespace quorin::replace_dict
