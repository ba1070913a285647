#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/data_protection.h"
#include "common/json.h"
#include "core/command_error.h"

// Signing in with an e-mail code and reading the signed-in user from the vendor's web API,
// with the cached copy as the fallback when the server cannot be reached. The login token is
// sealed and opened with the key that the given key store keeps.
//
// Threads: each call blocks for up to one request's time limit (the transfer itself runs
// on the blocking pool); run them as tasks, never on the event-loop thread.
namespace quorin::user {

inline constexpr const char* kServiceLogTarget = "quorin_lib::user::user_service";

inline constexpr const char* kSendEmailCodePath = "/users/send-email-code";
inline constexpr const char* kEmailLoginPath = "/users/email-login";
inline constexpr const char* kUserInfoPath = "/users/info";
// The details of the 5001 error of a call that would reach the account service.
inline constexpr const char* kNoAccountService = "此安装未配置账户服务";

// The user as the commands return it.
struct UserStatus {
  std::string email;
  std::string user_id;
  bool is_logged_in = false;
  bool is_offline = false;  // read from the cache because the server was not reachable
  bool is_local = false;    // the installation has no account service: its one local user

  bool operator==(const UserStatus&) const = default;
};

// {"email", "userId", "isLoggedIn", "isOffline"} in this order, followed by "isLocal": true
// for the local user only.
Json to_json(const UserStatus& status);

// The user of an installation without an account service: signed in, no address, local.
UserStatus local_user();

// The 5001 "error.server.unavailable" error with these details.
CommandError server_unavailable_error(std::string details);
// The 1105 "error.auth.unauthorized" error with these details.
CommandError unauthorized_error(std::string details);

// Without an account service the calls that would reach it fail with 5001 and details
// "此安装未配置账户服务", sending nothing.

// Asks the server to mail a login code; the server's boolean answer (true when it gave none).
std::expected<bool, CommandError> send_email_code_command(data_protection::KeyStore& keys, std::string_view email);

// Signs in with the mailed code: stores the token, reads the user and caches it. After a
// failed user read the token stays stored, so that a later read can finish the sign-in.
std::expected<UserStatus, CommandError> email_login_command(data_protection::KeyStore& keys, std::string_view email,
                                                            std::string_view code);

// The signed-in user from "/users/info" (isLoggedIn true, isOffline false).
std::expected<UserStatus, CommandError> fetch_user_info(data_protection::KeyStore& keys);

// The user from the server, refreshing the cache; when the server cannot be reached, the
// cached user marked offline. When the server rejects the sign-in (1105, 120003) the cache
// is removed and the failure returned. Without an account service, the local user.
std::expected<UserStatus, CommandError> get_current_user_command(data_protection::KeyStore& keys);

}  // namespace quorin::user
