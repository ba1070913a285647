/*
 * Runs the account calls against the web API and turns each outcome into a value or a
 * CommandError. A request gets its URL from url_of, is sent, and its response goes to read_answer,
 * which checks the HTTP status, then the envelope, then the envelope's code; a Call supplies what
 * differs between endpoints. Signing in stores the token before it reads the user, because that
 * read is sent with authentication. Reading the current user asks the server first and falls back
 * to the cached copy unless the sign-in itself was rejected.
 */
#include "user/user_service.h"

#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"
#include "http_utils/app_api_http.h"
#include "http_utils/token_storage.h"
#include "user/user_storage.h"

namespace quorin::user {

// The payloads of "/users/email-login" and "/users/info".
struct Jwt {
  std::string token;
  std::string token_type;
};

struct UserInfoResponse {
  std::string id;
  std::string email;
};

}  // namespace quorin::user

namespace quorin {

// The specialisation has to stand in the enclosing namespace quorin and ahead of its first use,
// which is why namespace user is closed here and opened again below.
template <>
struct JsonDecoder<user::Jwt> {
  static std::expected<user::Jwt, std::string> decode(const Json& v) {
    user::Jwt out;
    JsonObjectReader reader(v, "Jwt");
    reader.required("token", out.token).required("tokenType", out.token_type);
    if (!reader.ok()) return std::unexpected(reader.error());
    return out;
  }
};

template <>
struct JsonDecoder<user::UserInfoResponse> {
  static std::expected<user::UserInfoResponse, std::string> decode(const Json& v) {
    user::UserInfoResponse out;
    JsonObjectReader reader(v, "UserInfoResponse");
    // Neither key may be missing, since both values go straight into the UserStatus and from there
    // into the cache.
    reader.required("id", out.id).required("email", out.email);
    if (!reader.ok()) return std::unexpected(reader.error());
    return out;
  }
};

}  // namespace quorin

namespace quorin::user {
namespace {

using http_utils::ApiHttpResponse;
using http_utils::ApiRequest;
using http_utils::AuthMode;
using http_utils::HttpMethod;

// Shared by unauthorized_error, which produces the code, and get_current_user_command, which
// recognises a rejected sign-in by it; the two must stay in step.
constexpr int32_t kUnauthorizedCode = 1105;

CommandError error(int32_t code, const char* key, const char* message, long status) {
  return CommandError::make(code, key, message).with_details(fmt::format("HTTP {}", status));
}

// Only the three listed 5xx statuses count as an unavailable server. A 503 becomes 5001, while a
// 504 or a 404 falls to the default and becomes 1003.
CommandError send_code_status_error(long status) {
  switch (status) {
    case 400: return error(1001, "error.email.invalid_format", "邮箱格式不正确", status);
    case 429: return error(1002, "error.email.rate_limit", "发送过于频繁，请稍后再试", status);
    case 500:
    case 502:
    case 503: return server_unavailable_error(fmt::format("HTTP {}", status));
    default: return error(1003, "error.email.send_failed", "发送验证码失败，请稍后重试", status);
  }
}

// The login request carries no token, so a 401 here concerns the mailed code and not an expired
// sign-in. It therefore gets 1102 instead of the 1105 used for unauthorized requests.
CommandError login_status_error(long status) {
  switch (status) {
    case 400: return error(1101, "error.auth.code_invalid", "验证码错误或已过期", status);
    case 401: return error(1102, "error.auth.code_wrong", "验证码错误", status);
    case 404: return error(1104, "error.auth.user_not_found", "用户不存在", status);
    case 500:
    case 502:
    case 503: return server_unavailable_error(fmt::format("HTTP {}", status));
    default: return error(1103, "error.auth.login_failed", "登录失败，请稍后重试", status);
  }
}

// Every status maps to 5001, which get_current_user_command does not treat as a rejected sign-in,
// so the cached user can still be shown.
CommandError user_info_status_error(long status) { return server_unavailable_error(fmt::format("HTTP {}", status)); }

// Keeps the server's own code and message. get_current_user_command relies on this when it
// compares the code with kTokenInvalidCode.
CommandError business_error(int32_t code, std::string message) {
  return CommandError::make(code, "error.api.business_error", std::move(message));
}

// How one call reads its answer: the lead of its two error log lines, the error of a
// status outside 200..299, and what an envelope's code does before it is looked at.
struct Call {
  const char* lead;  // "[User] 登录失败"
  CommandError (*status_error)(long status);
  // Stays null for sending the code and for logging in; fetch_user_info is the one that sets it.
  void (*on_code)(int32_t code) = nullptr;
};

// A 2xx status, an envelope of the call's payload type and the code 0, or the call's error.
template <class T>
std::expected<std::optional<T>, CommandError> read_answer(const ApiHttpResponse& response, const Call& call) {
  if (response.status < 200 || response.status > 299) {
    // The body goes into the log as text; bytes that are not UTF-8 are replaced.
    const std::string body = unicode::encode(unicode::decode(response.body));
    logging::error(kServiceLogTarget, fmt::format("{} (HTTP {}): {}", call.lead, response.status, body));
    return std::unexpected(call.status_error(response.status));
  }
  auto envelope = http_utils::parse_api_response<T>(response.body);
  if (!envelope) return std::unexpected(CommandError::server_parse_error(envelope.error()));
  // Runs before the code is judged, so the handler sees a 0 as well as an error code, and has
  // finished by the time the caller receives the error.
  if (call.on_code) call.on_code(envelope->code);
  if (envelope->code != 0) {
    logging::error(kServiceLogTarget,
                   fmt::format("{}，错误码: {}, 消息: {}", call.lead, envelope->code, envelope->message));
    return std::unexpected(business_error(envelope->code, std::move(envelope->message)));
  }
  // The data may be absent even with code 0, and the callers differ on what that means: sending a
  // code takes it as true, the other two calls report an error of their own.
  return std::move(envelope->data);
}

// Callers run this before building a request, so an installation without a base URL fails here and
// sends nothing.
std::expected<std::string, CommandError> url_of(const char* path) {
  auto base = http_utils::api_base_url();
  if (!base) return std::unexpected(server_unavailable_error(kNoAccountService));
  return *base + path;
}

}  // namespace

Json to_json(const UserStatus& status) {
  Json json = Json::object();
  json["email"] = status.email;
  json["userId"] = status.user_id;
  json["isLoggedIn"] = status.is_logged_in;
  json["isOffline"] = status.is_offline;
  if (status.is_local) json["isLocal"] = true;
  return json;
}

UserStatus local_user() { return UserStatus{.is_logged_in = true, .is_local = true}; }

CommandError server_unavailable_error(std::string details) {
  return CommandError::make(5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试")
      .with_details(std::move(details));
}

CommandError unauthorized_error(std::string details) {
  return CommandError::make(kUnauthorizedCode, "error.auth.unauthorized", "未授权的请求，请先登录")
      .with_details(std::move(details));
}

std::expected<bool, CommandError> send_email_code_command(data_protection::KeyStore& keys, std::string_view email) {
  logging::info(kServiceLogTarget, fmt::format("[User] 发送邮箱验证码: email={}", email));
  auto url = url_of(kSendEmailCodePath);
  if (!url) return std::unexpected(url.error());
  logging::info(kServiceLogTarget, "[User] 准备调用API");
  Json body = Json::object();
  body["email"] = std::string(email);
  auto response =
      http_utils::send_api_request(keys, ApiRequest{HttpMethod::Post, *url, std::move(body), AuthMode::None});
  if (!response) return std::unexpected(server_unavailable_error(response.error()));

  auto sent = read_answer<bool>(*response, Call{"[User] 发送验证码失败", &send_code_status_error});
  if (!sent) return std::unexpected(sent.error());
  logging::info(kServiceLogTarget, "[User] 验证码发送成功");
  // With code 0 and no data the mail counts as sent. An explicit false from the server is returned
  // as the value false, not as an error.
  return sent->value_or(true);
}

std::expected<UserStatus, CommandError> email_login_command(data_protection::KeyStore& keys, std::string_view email,
                                                            std::string_view code) {
  logging::info(kServiceLogTarget, fmt::format("[User] 邮箱登录: email={}", email));
  auto url = url_of(kEmailLoginPath);
  if (!url) return std::unexpected(url.error());
  logging::info(kServiceLogTarget, "[User] 准备调用登录API");
  Json body = Json::object();
  body["email"] = std::string(email);
  body["code"] = std::string(code);
  auto response =
      http_utils::send_api_request(keys, ApiRequest{HttpMethod::Post, *url, std::move(body), AuthMode::None});
  if (!response) return std::unexpected(server_unavailable_error(response.error()));

  auto jwt = read_answer<Jwt>(*response, Call{"[User] 登录失败", &login_status_error});
  if (!jwt) return std::unexpected(jwt.error());
  // The line above tested the outer expected; this one tests the optional inside it, which is
  // empty when the server reported success without a payload.
  if (!*jwt) return std::unexpected(CommandError::make(5004, "error.server.no_jwt", "服务器未返回认证信息"));
  // Must succeed before the user is read, because fetch_user_info sends its request with
  // AuthMode::Required. A token that cannot be stored ends the sign-in here.
  if (auto saved = http_utils::save_token(keys, (*jwt)->token, (*jwt)->token_type); !saved) {
    return std::unexpected(server_unavailable_error(saved.error()));
  }

  logging::info(kServiceLogTarget, "[User] Token已保存，准备获取用户详细信息");
  auto user = fetch_user_info(keys);
  if (!user) return std::unexpected(user.error());
  // The sign-in is already complete at this point, so a failed write costs only the cached copy
  // and is logged instead of returned.
  if (auto cached = save_user_cache(user->user_id, user->email); !cached) {
    logging::warn(kServiceLogTarget, "[User] 保存用户缓存失败: " + cached.error());
  }
  logging::info(kServiceLogTarget, fmt::format("[User] 登录成功: user_id={}, email={}", user->user_id, user->email));
  return user;
}

std::expected<UserStatus, CommandError> fetch_user_info(data_protection::KeyStore& keys) {
  logging::debug(kServiceLogTarget, "[User] 从服务端获取用户信息");
  auto url = url_of(kUserInfoPath);
  if (!url) return std::unexpected(url.error());
  auto response =
      http_utils::send_api_request(keys, ApiRequest{HttpMethod::Get, *url, std::nullopt, AuthMode::Required});
  if (!response) {
    const std::string& text = response.error();
    // The request error is plain text, so a lost sign-in can only be told from an outage by its
    // wording. These strings must match what send_api_request produces; otherwise the error would
    // become 5001 and get_current_user_command would go on showing the cached user.
    if (text.find("登录已过期") != std::string::npos || text.find(http_utils::kNotLoggedIn) != std::string::npos) {
      return std::unexpected(unauthorized_error(text));
    }
    return std::unexpected(server_unavailable_error(text));
  }

  // Passing handle_api_error_code lets it act on the envelope's code before read_answer turns a
  // nonzero one into an error.
  auto info = read_answer<UserInfoResponse>(
      *response, Call{"[User] 获取用户信息失败", &user_info_status_error, &http_utils::handle_api_error_code});
  if (!info) return std::unexpected(info.error());
  if (!*info) return std::unexpected(CommandError::make(5005, "error.server.no_user_info", "服务器未返回用户信息"));
  logging::info(kServiceLogTarget, "[User] 获取用户信息成功: email=" + (*info)->email);
  return UserStatus{(*info)->email, (*info)->id, true, false};
}

std::expected<UserStatus, CommandError> get_current_user_command(data_protection::KeyStore& keys) {
  // Returns before the cache or the network is touched, so the local user does not depend on
  // either.
  if (!http_utils::has_account_service()) return local_user();
  logging::info(kServiceLogTarget, "[User] 获取当前用户信息（缓存优先）");
  // Held back for the case that the request fails; after a successful read the server's data is
  // returned and replaces the stored copy.
  auto cache = load_user_cache();
  auto user = fetch_user_info(keys);
  if (user) {
    // A failed write is only logged, since the fresh answer from the server is valid without it.
    if (auto saved = save_user_cache(user->user_id, user->email); !saved) {
      logging::warn(kServiceLogTarget, "[User] 更新用户缓存失败: " + saved.error());
    }
    return user;
  }
  // The server has rejected the sign-in (the token it got is invalid, a 401 removed the
  // token, or there is none): the cached user would show someone who is no longer signed in.
  const int32_t code = user.error().code;
  // The two codes arrive by different routes: kTokenInvalidCode as the envelope's code through
  // business_error, and 1105 through unauthorized_error when the request itself reports a missing
  // or expired sign-in.
  if (code == http_utils::kTokenInvalidCode || code == kUnauthorizedCode) {
    logging::warn(kServiceLogTarget, "[User] 认证失效，清除用户缓存");
    (void)clear_user_cache();
    return user;
  }
  // Reached after any other failure, not only 5001: a different business code, an answer that
  // cannot be parsed or a missing payload also leads to the cached user. For example, a 503 with a
  // cache present returns success with is_offline true.
  if (cache) {
    logging::info(kServiceLogTarget, "[User] 网络请求失败，使用本地缓存: email=" + cache->email);
    return UserStatus{cache->email, cache->user_id, true, true};
  }
  logging::warn(kServiceLogTarget, "[User] 网络请求失败且无本地缓存");
  // Without a cached copy the caller gets the original error from fetch_user_info, with its code
  // and details unchanged.
  return user;
}

}  // namespace quorin::user
