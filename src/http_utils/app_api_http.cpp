/*
 * Sends requests to the account service and keeps the stored login token in step with the answers.
 * send_api_request moves the work to the blocking pool, where send_blocking loads the token,
 * builds the header, lets ApiClient make the transfer, and then stores a renewed token or removes
 * an expired one. Transport failures are first sorted into three kinds and then turned into user
 * texts, with technical details going to the log only. The service address is looked up
 * separately, and callers put it into the request's URL themselves.
 */
#include "http_utils/app_api_http.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/retry_cell.h"
#include "common/runtime.h"
#include "common/unicode.h"
#include "platform/http/http_transport.h"

#ifndef QUORIN_API_BASE_URL
#define QUORIN_API_BASE_URL ""
#endif

namespace quorin::http_utils {
namespace {

constexpr const char* kNewTokenHeader = "x-new-token";

// Header values may hold a tab and the bytes 32 to 126; anything else (a line break above
// all) could end the header early.
bool is_plain_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Looser than is_plain_header_value: bytes from 128 up pass. The unsigned type matters for that,
// since a byte such as 0xE4 must count as 228 and not as a negative number below 32.
bool has_control_character(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

TransferFailure classify(platform::http::Failure failure) {
  using Kind = platform::http::Failure::Kind;
  TransferFailure out{TransferFailure::Kind::Other, std::move(failure.description)};
  if (failure.timed_out()) {
    out.kind = TransferFailure::Kind::TimedOut;
  } else if (failure.kind == Kind::CouldNotConnect || failure.kind == Kind::CouldNotResolve) {
    out.kind = TransferFailure::Kind::CouldNotConnect;
  } else if (failure.kind == Kind::TooLarge) {
    // The kind stays Other, so the user gets the general network text, while the log names the
    // limit of 4194304 bytes.
    out.description = fmt::format("响应体超过 {} 字节，已中止读取", kMaxAnswerBytes);
  }
  return out;
}

// Time-outs and failed connections have texts that explain themselves and are not logged here. For
// the rest the user text is vague, so the description is logged.
std::string failure_text(const TransferFailure& failure, std::string_view log_text) {
  switch (failure.kind) {
    case TransferFailure::Kind::TimedOut: return kTimeoutText;
    case TransferFailure::Kind::CouldNotConnect: return kConnectText;
    case TransferFailure::Kind::Other: break;
  }
  logging::error(kLogTarget, std::string(log_text) + failure.description);
  return kOtherNetworkText;
}

// Stores a renewed token with the type of the one that was sent; a value that is not a
// plain header value, or an empty one (it would sign the user out), is ignored.
void renew_token(data_protection::KeyStore& keys, const std::optional<std::string>& new_token,
                 const std::string& token_type) {
  // The test for an empty value is needed separately, because is_plain_header_value finds nothing
  // to reject in an empty text.
  if (!new_token || new_token->empty() || !is_plain_header_value(*new_token)) return;
  logging::info(kLogTarget, "[HTTP Client] 检测到新Token，自动更新");
  // A failed save is only logged: the request itself was answered, and its result still goes to
  // the caller.
  if (auto saved = save_token(keys, *new_token, token_type); !saved) {
    logging::warn(kLogTarget, "[HTTP Client] 保存新Token失败: " + saved.error());
  }
}

std::expected<ApiHttpResponse, std::string> send_blocking(data_protection::KeyStore& keys, ApiClient* given,
                                                          const ApiRequest& request) {
  std::optional<TokenStorage> token;
  if (request.auth == AuthMode::Required) {
    auto loaded = load_token(keys);
    if (!loaded) return std::unexpected(loaded.error());
    token = std::move(*loaded);
  }
  // Settled before a client is fetched, so a user without a token gets "未登录" and nothing is sent.
  auto header = auth_header_value(request.auth, token);
  if (!header) return std::unexpected(header.error());

  // Holds the shared client for the length of the call; `given` merely points into it. A client
  // passed by the caller stays the caller's.
  std::shared_ptr<ApiClient> shared;
  if (!given) {
    auto client = api_client();
    if (!client) return std::unexpected(client.error());
    shared = std::move(*client);
    given = shared.get();
  }

  const char* log_text =
      request.auth == AuthMode::Required ? "[HTTP Client] 网络请求失败: " : "[HTTP Client] 无认证网络请求失败: ";
  auto answer = given->perform(request, *header);
  if (!answer) return std::unexpected(failure_text(answer.error(), log_text));

  // The token is certain to exist here, since auth_header_value has already refused mode Required
  // without one.
  if (request.auth == AuthMode::Required) {
    // Renewal comes first: a 401 that carries a new token still leaves none stored.
    renew_token(keys, answer->new_token, token->token_type);
    if (answer->status == 401) {
      logging::warn(kLogTarget, "[HTTP Client] Token已过期，清除本地token");
      (void)clear_token();
      return std::unexpected(std::string(kLoginExpired));
    }
  }
  // Any other status, such as 403 or 500, is returned as an answer for the caller to judge; so is
  // a 401 in mode None.
  return ApiHttpResponse{answer->status, std::move(answer->body)};
}

}  // namespace

struct ApiClient::Impl {
  std::shared_ptr<platform::http::Transport> transport;
};

ApiClient::ApiClient(std::chrono::milliseconds time_limit, std::unique_ptr<Impl> impl)
    : time_limit_(time_limit), impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
ApiClient::~ApiClient() = default;

std::expected<std::shared_ptr<ApiClient>, std::string> ApiClient::create(std::chrono::milliseconds time_limit) {
  auto transport = platform::http::shared_transport();
  if (!transport) return std::unexpected("创建HTTP客户端失败: " + transport.error());
  // The constructor is private, so make_shared could not reach it; hence the plain new, owned at
  // once by the shared_ptr.
  return std::shared_ptr<ApiClient>(new ApiClient(time_limit, std::make_unique<Impl>(Impl{std::move(*transport)})));
}

std::expected<TransferAnswer, TransferFailure> ApiClient::perform(const ApiRequest& request,
                                                                  const std::optional<std::string>& authorization) {
  // Checked before the request is built, so a damaged stored token cannot add lines to the request
  // headers.
  if (authorization && has_control_character(*authorization)) {
    return std::unexpected(TransferFailure{TransferFailure::Kind::Other, "Authorization 头含有控制字符，请求未发送"});
  }
  platform::http::Request out{
      .method = request.method == HttpMethod::Post ? platform::http::Method::Post : platform::http::Method::Get,
      .url = request.url,
      .limits = {.max_body_bytes = kMaxAnswerBytes, .deadline = time_limit_}};
  if (authorization) out.headers.push_back({"Authorization", *authorization});
  if (request.body) {
    out.headers.push_back({"Content-Type", "application/json"});
    out.body = to_compact_json(*request.body);
  } else if (request.method == HttpMethod::Post) {
    // A POST without JSON still gets a body, an empty one without a content type; a GET without
    // JSON gets none at all.
    out.body = std::string();
  }
  auto answer = impl_->transport->fetch(out);
  if (!answer) return std::unexpected(classify(std::move(answer.error())));
  return TransferAnswer{answer->head.status, std::move(answer->body), answer->head.header(kNewTokenHeader)};
}

std::optional<std::string> api_base_url() {
  const char* value = std::getenv(kApiBaseUrlVariable);
  if (value) {
    const std::string_view raw(value);
    // A variable that is not valid UTF-8, or that holds only blanks, does not count as an error:
    // the address of the build is used as if the variable were unset.
    if (is_valid_utf8(raw)) {
      const std::string_view trimmed = unicode::trim(raw);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  constexpr std::string_view built_in = QUORIN_API_BASE_URL;
  if (built_in.empty()) return std::nullopt;
  return std::string(built_in);
}

bool has_account_service() { return api_base_url().has_value(); }

std::expected<std::shared_ptr<ApiClient>, std::string> api_client() {
  // One cell serves all threads for the life of the program, and its initialisation as a local
  // static is thread-safe.
  static RetryCell<ApiClient> cell;
  return cell.get_or_try_init([] { return ApiClient::create(kRequestTimeLimit); });
}

std::expected<std::optional<std::string>, std::string> auth_header_value(AuthMode mode,
                                                                         const std::optional<TokenStorage>& token) {
  if (mode == AuthMode::None) return std::optional<std::string>{};
  if (!token) return std::unexpected(std::string(kNotLoggedIn));
  // A stored type "Bearer" and token "abc" give "Bearer abc".
  return std::optional<std::string>(token->token_type + " " + token->token);
}

std::expected<ApiHttpResponse, std::string> send_api_request(data_protection::KeyStore& keys,
                                                             const ApiRequest& request) {
  // Loading the token, the transfer and the token's renewal all block: they run on the
  // blocking pool.
  return rt::run_blocking([&] { return send_blocking(keys, nullptr, request); });
}

std::expected<ApiHttpResponse, std::string> send_api_request(data_protection::KeyStore& keys, ApiClient& client,
                                                             const ApiRequest& request) {
  // The closure refers to the caller's arguments, which works because the call blocks until the
  // result is there.
  return rt::run_blocking([&] { return send_blocking(keys, &client, request); });
}

// send_api_request never reads the body, so whoever parses the envelope must pass its code here;
// otherwise an answer with status 200 and code 120003 would leave the refused token stored.
void handle_api_error_code(int32_t code) {
  if (code != kTokenInvalidCode) return;
  logging::warn(kLogTarget, "[HTTP] 检测到服务端返回认证失效 (120003)，自动清除本地Token");
  (void)clear_token();
}

}  // namespace quorin::http_utils
