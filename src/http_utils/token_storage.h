#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/data_protection.h"
#include "core/command_error.h"

namespace quorin::http_utils {

// The login token as kept in user_token.json.
struct TokenStorage {
  std::string token;
  std::string token_type;

  bool operator==(const TokenStorage&) const = default;
};

// <app data>/user_token.json, creating the application data directory when missing.
std::expected<std::filesystem::path, std::string> token_path();

// Writes the token file whole, protected at rest with the key that `keys` keeps, replacing
// it atomically.
std::expected<void, std::string> save_token(data_protection::KeyStore& keys, std::string_view token,
                                            std::string_view token_type);

// The stored token; "未登录" when there is none. Reads the protected form and the plain
// JSON form of older versions alike.
std::expected<TokenStorage, std::string> load_token(data_protection::KeyStore& keys);

// Removes the token file; a missing file is success.
std::expected<void, std::string> clear_token();

// True when the token's expiry (`exp` of its payload) lies before `now_unix_seconds`, or
// when the expiry cannot be read. The signature is not examined: the server judges it.
bool is_token_expired(std::string_view token, int64_t now_unix_seconds);

// Whole seconds since 1970-01-01 UTC.
using UnixClock = std::function<int64_t()>;
int64_t unix_now();

// Succeeds when a stored token has not expired; otherwise the 1105 "error.auth.unauthorized"
// error with details "请先登录" (no readable token) or "登录已过期，请重新登录". An
// installation without an account service has nobody to sign in: it always succeeds there.
std::expected<void, CommandError> require_login(data_protection::KeyStore& keys, const UnixClock& now = unix_now);

// The same for the commands whose failures are plain texts: "操作失败，请先登录: " and the
// login error's text form.
std::expected<void, std::string> require_login_text(data_protection::KeyStore& keys);

}  // namespace quorin::http_utils
