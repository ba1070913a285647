#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http_utils/token_storage.h"

// The client of the vendor's web API: the base address, one shared HTTP client, the
// request sender with its two authentication modes, the renewal of the stored login token
// from "X-New-Token", and the JSON envelope every answer comes in.
//
// Threads: every function may be called from any thread but a task thread.
// `send_api_request` blocks until the answer is read (at most the client's time limit); the
// transfer runs on the blocking pool, in line when the caller is already there.
namespace quorin::http_utils {

inline constexpr const char* kLogTarget = "quorin_lib::http_utils::app_api_http";
inline constexpr const char* kApiBaseUrlVariable = "QUOR_API_BASE_URL";
inline constexpr std::chrono::milliseconds kRequestTimeLimit{30'000};
// Answers longer than this are not read (far above any account answer).
inline constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// The business code with which the server says the token it got is no longer valid.
inline constexpr int32_t kTokenInvalidCode = 120003;

inline constexpr const char* kNotLoggedIn = "未登录";
inline constexpr const char* kLoginExpired = "登录已过期，请重新登录";
inline constexpr const char* kTimeoutText = "请求超时，请检查网络连接后重试";
inline constexpr const char* kConnectText = "无法连接到服务器，请检查网络连接或稍后重试";
inline constexpr const char* kOtherNetworkText = "网络请求失败，请稍后重试";

// `QUOR_API_BASE_URL` trimmed when it is set, valid UTF-8 and not blank, else the address
// the build was given (CMake's QUORIN_API_BASE_URL); none when neither names one. Read at
// every call. Paths are appended to it as they are.
std::optional<std::string> api_base_url();

// Whether the installation has an account service to sign in to. Without one there is
// nobody to sign in: the one local user may use every feature.
bool has_account_service();

enum class HttpMethod { Get, Post };

// Required: the stored token must exist and is sent; a 401 answer removes it.
// None: no token is loaded, sent, renewed or removed.
enum class AuthMode { Required, None };

struct ApiRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::optional<Json> body;  // sent as "application/json"
  AuthMode auth = AuthMode::Required;
};

// An answer of any status, with its whole body.
struct ApiHttpResponse {
  long status = 0;
  std::string body;
};

// How a transfer that could not be completed failed, in the order the user texts test it.
struct TransferFailure {
  enum class Kind { TimedOut, CouldNotConnect, Other };
  Kind kind = Kind::Other;
  std::string description;  // the client library's words
};

// What came back from one transfer: the status, the whole body and the value of the first
// "X-New-Token" header, as sent (blanks around it removed).
struct TransferAnswer {
  long status = 0;
  std::string body;
  std::optional<std::string> new_token;
};

// The account service's client: its time limit and answer cap over the program's one HTTP
// transport. Redirects are not followed, so "Authorization" never reaches another host;
// TLS peers are verified; only http and https are spoken.
class ApiClient {
 public:
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // A client whose requests may take `time_limit` each, from sending until the body is
  // read; "创建HTTP客户端失败: …" when the library cannot make one.
  static std::expected<std::shared_ptr<ApiClient>, std::string> create(std::chrono::milliseconds time_limit);

  std::chrono::milliseconds time_limit() const { return time_limit_; }

  // One blocking transfer; callable from several threads at once. An `authorization`
  // holding a control character is refused and nothing is sent.
  std::expected<TransferAnswer, TransferFailure> perform(const ApiRequest& request,
                                                         const std::optional<std::string>& authorization);

 private:
  struct Impl;
  ApiClient(std::chrono::milliseconds time_limit, std::unique_ptr<Impl> impl);
  std::chrono::milliseconds time_limit_;
  std::unique_ptr<Impl> impl_;
};

// The shared client with the 30 s limit, made on first use; a failed creation is not
// remembered, so the next call tries again.
std::expected<std::shared_ptr<ApiClient>, std::string> api_client();

// The "Authorization" value: "<type> <token>" in mode Required (the error "未登录"
// without a token), none in mode None.
std::expected<std::optional<std::string>, std::string> auth_header_value(AuthMode mode,
                                                                         const std::optional<TokenStorage>& token);

// Sends one request through the shared client (or the one given) and returns the answer
// whatever its status, or a user text: "未登录", "登录已过期，请重新登录" (a 401 in mode
// Required, after the token was removed), the three network texts, or the client's
// creation failure. Never looks at the body. The stored token is opened, and a renewed one
// sealed, with the key that `keys` keeps.
std::expected<ApiHttpResponse, std::string> send_api_request(data_protection::KeyStore& keys,
                                                             const ApiRequest& request);
std::expected<ApiHttpResponse, std::string> send_api_request(data_protection::KeyStore& keys, ApiClient& client,
                                                             const ApiRequest& request);

// 120003 removes the stored token (its failure ignored); any other code does nothing.
void handle_api_error_code(int32_t code);

// The envelope of every answer body. `data` absent or null reads as none.
template <class T>
struct ApiResponse {
  int32_t code = 0;
  std::string message;
  std::optional<T> data;
};

// Strict: a JSON object with `code` an integer within 32 bits and `message` a text; `data`
// must have the endpoint's type T. Other keys are ignored.
template <class T>
std::expected<ApiResponse<T>, std::string> parse_api_response(std::string_view body) {
  auto json = parse_json_strict(body);
  if (!json) return std::unexpected(json.error());
  ApiResponse<T> out;
  JsonObjectReader reader(*json, "ApiResponse");
  reader.required("code", out.code).required("message", out.message).required("data", out.data);
  if (!reader.ok()) return std::unexpected(reader.error());
  return out;
}

}  // namespace quorin::http_utils
