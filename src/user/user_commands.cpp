/*
 * Connects the account operations to the dispatcher and implements the two that work without the
 * server: reading the cached user and signing out. The handlers that reach the server pass on the
 * device's key store together with the command's arguments. Results with a value go through
 * user_result, while signing out answers with JSON null.
 */
#include "user/user_commands.h"

#include "common/log.h"
#include "http_utils/app_api_http.h"
#include "http_utils/token_storage.h"
#include "settings/refresh.h"
#include "user/user_storage.h"

namespace quorin::user {
namespace {

// UserStatus is converted by its own to_json, other values such as the bool of the send-code call
// by the Json constructor. The choice is made at compile time, so the branch not taken is not
// instantiated.
template <class T>
CommandResult user_result(const std::expected<T, CommandError>& result) {
  if (!result) return std::unexpected(CommandFailure(result.error()));
  if constexpr (std::is_same_v<T, UserStatus>) {
    return to_json(*result);
  } else {
    return Json(*result);
  }
}

}  // namespace

std::expected<UserStatus, CommandError> get_cached_user_command() {
  // Tested before the cache, so a leftover cache file is not shown on an installation without an
  // account service.
  if (!http_utils::has_account_service()) return local_user();
  auto cache = load_user_cache();
  if (!cache) return std::unexpected(unauthorized_error("无本地缓存"));
  logging::debug(kCommandLogTarget, "[User] 读取本地缓存: email=" + cache->email);
  return UserStatus{cache->email, cache->user_id, true, false};
}

std::expected<void, CommandError> logout_command(AppHandle& app) {
  // The token goes first: if it cannot be removed, the cache and the settings stay untouched. Once
  // it is gone, a cache that cannot be cleared only causes a warning.
  if (auto cleared = http_utils::clear_token(); !cleared) {
    return std::unexpected(server_unavailable_error(cleared.error()));
  }
  if (auto cleared = clear_user_cache(); !cleared) {
    logging::warn(kCommandLogTarget, "[User] 退出登录时清除用户缓存失败: " + cleared.error());
  }
  settings::refresh_and_emit_settings(app, "logout");
  logging::info(kCommandLogTarget, "[User] 退出登录成功，已清除Token和用户缓存");
  return {};
}

void register_commands(Dispatcher& d) {
  // The three that reach the web API wait for its answer: blocking work.
  d.add("send_email_code_command", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(email, std::string, ctx, "email");
    return user_result(send_email_code_command(*ctx.app.devices().key_store, email));
  });
  d.add("email_login_command", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(email, std::string, ctx, "email");
    QUORIN_ARG(code, std::string, ctx, "code");
    return user_result(email_login_command(*ctx.app.devices().key_store, email, code));
  });
  d.add("get_current_user_command", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    return user_result(get_current_user_command(*ctx.app.devices().key_store));
  });
  d.add("get_cached_user_command", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return user_result(get_cached_user_command()); });
  d.add("logout_command", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    if (auto done = logout_command(ctx.app); !done) return std::unexpected(CommandFailure(done.error()));
    return Json(nullptr);
  });
}

}  // namespace quorin::user
