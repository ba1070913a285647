/*
 * Keeps the login token in one JSON file and decides from it whether a command may run. Saving
 * turns the token into JSON, seals it with the key store and writes the file; loading reverses
 * this and tells a missing file from one that cannot be read or parsed. The login check loads the
 * token, reads the expiry out of its payload and compares it with a clock the caller may supply.
 * No state stays in memory here, so each check that needs a token reads the file again.
 */
#include "http_utils/token_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/base64.h"
#include "common/clock.h"
#include "common/data_protection.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/quoted.h"
#include "http_utils/app_api_http.h"

namespace quorin::http_utils {
namespace {

constexpr const char* kTarget = "quorin_lib::http_utils::app_api_http";

// Both fields are required, so JSON that lacks either one is an error and never a half-filled
// TokenStorage.
std::expected<TokenStorage, std::string> parse_token_storage(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return std::unexpected(json.error());
  TokenStorage out;
  JsonObjectReader reader(*json, "TokenStorage");
  reader.required("token", out.token).required("token_type", out.token_type);
  if (!reader.ok()) return std::unexpected(reader.error());
  return out;
}

// Reads `exp` from the middle of three dot-separated parts. For "a.b.c" the dots are at 1 and 3,
// so substr(2, 1) yields "b". One dot or three dots are refused before anything is decoded.
std::expected<int64_t, std::string> token_expiry(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::unexpected(std::string("not three parts"));
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("not three parts"));
  }
  auto payload = base64::decode_url_no_pad(token.substr(first + 1, second - first - 1));
  if (!payload) return std::unexpected(payload.error());
  auto json = parse_json_strict(*payload);
  if (!json) return std::unexpected(json.error());
  int64_t exp = 0;
  JsonObjectReader reader(*json, "JwtPayload");
  reader.required("exp", exp);
  if (!reader.ok()) return std::unexpected(reader.error());
  return exp;
}

}  // namespace

std::expected<std::filesystem::path, std::string> token_path() { return app_data_path("user_token.json"); }

// Nothing is written unless sealing succeeds, so a failure there leaves an earlier token file as
// it was.
std::expected<void, std::string> save_token(data_protection::KeyStore& keys, std::string_view token,
                                            std::string_view token_type) {
  auto path = token_path();
  if (!path) return std::unexpected(path.error());
  Json json = Json::object();
  json["token"] = std::string(token);
  json["token_type"] = std::string(token_type);
  auto sealed = data_protection::protect(to_pretty_json(json), keys);
  if (!sealed) return std::unexpected("写入Token文件失败: " + sealed.error());
  // Mode 0600 lets only the owning user read or write the file.
  if (auto written = write_file_atomic(*path, *sealed, 0600); !written) {
    return std::unexpected("写入Token文件失败: " + written.error());
  }
  logging::info(kTarget, "[HTTP Client] Token已保存到: " + quote(*path));
  return {};
}

std::expected<TokenStorage, std::string> load_token(data_protection::KeyStore& keys) {
  auto path = token_path();
  if (!path) return std::unexpected(path.error());
  struct stat st;
  // Only ENOENT means "not logged in". Other stat failures go on to read_file, whose error then
  // carries the reason.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return std::unexpected(std::string("未登录"));
  auto bytes = read_file(*path);
  if (!bytes) return std::unexpected("读取Token文件失败: " + bytes.error());
  if (data_protection::is_protected(*bytes)) {
    auto plain = data_protection::unprotect(*bytes, keys);
    if (!plain) return std::unexpected("解析Token失败: " + plain.error());
    *bytes = std::move(*plain);
  }
  // Older versions wrote the JSON text as it is; it is still read, and the next save
  // writes the protected form.
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("读取Token文件失败: stream did not contain valid UTF-8"));
  auto stored = parse_token_storage(*bytes);
  if (!stored) return std::unexpected("解析Token失败: " + stored.error());
  return stored;
}

std::expected<void, std::string> clear_token() {
  auto path = token_path();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) {
    // Unlinking first and looking at errno afterwards needs no separate existence check, and makes
    // a repeated logout succeed.
    if (errno == ENOENT) return {};
    return std::unexpected("删除Token文件失败: " + io_error_text(errno));
  }
  logging::info(kTarget, "[HTTP Client] Token已清除");
  return {};
}

// The expiry second itself still counts as valid: with exp 1000, a clock at 1000 passes and one at
// 1001 is expired.
bool is_token_expired(std::string_view token, int64_t now_unix_seconds) {
  auto exp = token_expiry(token);
  return !exp || now_unix_seconds > *exp;
}

int64_t unix_now() { return unix_seconds_now(); }

std::expected<void, CommandError> require_login(data_protection::KeyStore& keys, const UnixClock& now) {
  auto unauthorized = [](const char* details) {
    return std::unexpected(
        CommandError::make(1105, "error.auth.unauthorized", "未授权的请求，请先登录").with_details(details));
  };
  // Without an account service nobody can sign in: the one local user may do everything.
  if (!has_account_service()) return {};
  // Every load failure, be it a missing file, a failed unprotect or bad JSON, gives the same
  // "请先登录" details; the specific text from load_token is dropped.
  auto stored = load_token(keys);
  if (!stored) return unauthorized("请先登录");
  if (is_token_expired(stored->token, now())) return unauthorized("登录已过期，请重新登录");
  return {};
}

// Passes no clock, so the default unix_now decides about expiry.
std::expected<void, std::string> require_login_text(data_protection::KeyStore& keys) {
  if (auto login = require_login(keys); !login) return std::unexpected("操作失败，请先登录: " + login.error().fmt());
  return {};
}

}  // namespace quorin::http_utils
