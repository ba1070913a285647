#pragma once

#include <expected>

#include "core/app_handle.h"
#include "core/command_error.h"
#include "core/dispatcher.h"
#include "user/user_service.h"

// The account's IPC commands. The three that reach the server run as tasks; the cached
// user and signing out touch local files only and run on the event-loop thread.
namespace quorin::user {

inline constexpr const char* kCommandLogTarget = "quorin_lib::user::user_command";

// The cached user (isLoggedIn true, isOffline false), without looking at the token;
// 1105 with details "无本地缓存" when there is no readable cache. Without an account
// service, the local user.
std::expected<UserStatus, CommandError> get_cached_user_command();

// Removes the token (its failure is the command's: 5001) and the cache, then refreshes the
// settings snapshot, which sends "settings-state-updated".
std::expected<void, CommandError> logout_command(AppHandle& app);

void register_commands(Dispatcher& d);

}  // namespace quorin::user
