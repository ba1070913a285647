#include "http_utils/app_api_http.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/retry_cell.h"
#include "common/runtime.h"
#include "common/unicode.h"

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

bool has_control_character(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Like the client itself, a failed initialisation is tried again at the next creation.
CURLcode ensure_curl_initialised() {
  static std::mutex mutex;
  static bool initialised = false;
  std::lock_guard lock(mutex);
  if (initialised) return CURLE_OK;
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  initialised = code == CURLE_OK;
  return code;
}

struct CurlEasy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlEasy() {
    if (handle) curl_easy_cleanup(handle);
    if (headers) curl_slist_free_all(headers);
  }
  bool add_header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) return false;
    headers = next;
    return true;
  }
};

// What curl hands back while one transfer runs.
struct Collected {
  std::string body;
  std::optional<std::string> new_token;
  bool too_large = false;

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Collected*>(user);
    const size_t length = size * count;
    if (length > kMaxAnswerBytes - self->body.size()) {
      // Taking less than was handed over ends the transfer.
      self->too_large = true;
      self->body.clear();
      self->body.shrink_to_fit();
      return 0;
    }
    self->body.append(data, length);
    return length;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Collected*>(user);
    const std::string_view line(data, size * count);
    // An interim answer (100 Continue) comes with headers of its own: only the final
    // answer's count.
    if (line.starts_with("HTTP/")) {
      self->new_token.reset();
      return line.size();
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || self->new_token) return line.size();
    if (equals_ignoring_case(line.substr(0, colon), kNewTokenHeader)) {
      self->new_token = std::string(trim_blanks(line.substr(colon + 1)));
    }
    return line.size();
  }
};

TransferFailure classify(CURLcode code, const char* error_buffer) {
  TransferFailure failure;
  failure.description = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: failure.kind = TransferFailure::Kind::TimedOut; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST: failure.kind = TransferFailure::Kind::CouldNotConnect; break;
    default: failure.kind = TransferFailure::Kind::Other;
  }
  return failure;
}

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
void renew_token(const std::optional<std::string>& new_token, const std::string& token_type) {
  if (!new_token || new_token->empty() || !is_plain_header_value(*new_token)) return;
  logging::info(kLogTarget, "[HTTP Client] 检测到新Token，自动更新");
  if (auto saved = user::save_token(*new_token, token_type); !saved) {
    logging::warn(kLogTarget, "[HTTP Client] 保存新Token失败: " + saved.error());
  }
}

std::expected<ApiHttpResponse, std::string> send_blocking(ApiClient* given, const ApiRequest& request) {
  std::optional<user::TokenStorage> token;
  if (request.auth == AuthMode::Required) {
    auto loaded = user::load_token();
    if (!loaded) return std::unexpected(loaded.error());
    token = std::move(*loaded);
  }
  auto header = auth_header_value(request.auth, token);
  if (!header) return std::unexpected(header.error());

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

  if (request.auth == AuthMode::Required) {
    // Renewal comes first: a 401 that carries a new token still leaves none stored.
    renew_token(answer->new_token, token->token_type);
    if (answer->status == 401) {
      logging::warn(kLogTarget, "[HTTP Client] Token已过期，清除本地token");
      (void)user::clear_token();
      return std::unexpected(std::string(kLoginExpired));
    }
  }
  return ApiHttpResponse{answer->status, std::move(answer->body)};
}

}  // namespace

struct ApiClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

ApiClient::ApiClient(std::chrono::milliseconds time_limit, std::unique_ptr<Impl> impl)
    : time_limit_(time_limit), impl_(std::move(impl)) {}

ApiClient::~ApiClient() = default;

std::expected<std::shared_ptr<ApiClient>, std::string> ApiClient::create(std::chrono::milliseconds time_limit) {
  const CURLcode global = ensure_curl_initialised();
  if (global != CURLE_OK) return std::unexpected(fmt::format("创建HTTP客户端失败: {}", curl_easy_strerror(global)));
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (!impl->share) return std::unexpected(std::string("创建HTTP客户端失败: curl_share_init failed"));
  for (CURLSHcode code : {
           curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()),
           curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock),
           curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock),
           curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
           curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
       }) {
    if (code != CURLSHE_OK) return std::unexpected(fmt::format("创建HTTP客户端失败: {}", curl_share_strerror(code)));
  }
  return std::shared_ptr<ApiClient>(new ApiClient(time_limit, std::move(impl)));
}

std::expected<TransferAnswer, TransferFailure> ApiClient::perform(const ApiRequest& request,
                                                                  const std::optional<std::string>& authorization) {
  const auto refused = [](std::string description) {
    return std::unexpected(TransferFailure{TransferFailure::Kind::Other, std::move(description)});
  };
  if (authorization && has_control_character(*authorization)) {
    return refused("Authorization 头含有控制字符，请求未发送");
  }
  const std::string body = request.body ? to_compact_json(*request.body) : std::string();

  CurlEasy curl;
  if (!curl.handle) return refused("curl_easy_init failed");
  // curl would wait for "100 Continue" before a large body; the API never asks for it.
  if (!curl.add_header("Expect:") || (authorization && !curl.add_header("Authorization: " + *authorization)) ||
      (request.body && !curl.add_header("Content-Type: application/json"))) {
    return refused("curl_slist_append failed");
  }

  Collected collected;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.handle;
  CURLcode setup = CURLE_OK;
  // Keeps the first failure; later options are then left alone.
  const auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_SHARE, impl_->share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count()));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTPHEADER, curl.headers);
  set(CURLOPT_WRITEFUNCTION, &Collected::on_body);
  set(CURLOPT_WRITEDATA, &collected);
  set(CURLOPT_HEADERFUNCTION, &Collected::on_header);
  set(CURLOPT_HEADERDATA, &collected);
  if (request.method == HttpMethod::Post || request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.c_str());
    if (request.method == HttpMethod::Get) set(CURLOPT_CUSTOMREQUEST, "GET");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (setup != CURLE_OK) return std::unexpected(classify(setup, error_buffer));

  const CURLcode code = curl_easy_perform(h);
  if (collected.too_large) {
    return refused(fmt::format("响应体超过 {} 字节，已中止读取", kMaxAnswerBytes));
  }
  if (code != CURLE_OK) return std::unexpected(classify(code, error_buffer));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return TransferAnswer{status, std::move(collected.body), std::move(collected.new_token)};
}

std::optional<std::string> api_base_url() {
  const char* value = std::getenv(kApiBaseUrlVariable);
  if (value) {
    const std::string_view raw(value);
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
  static RetryCell<ApiClient> cell;
  return cell.get_or_try_init([] { return ApiClient::create(kRequestTimeLimit); });
}

std::expected<std::optional<std::string>, std::string> auth_header_value(
    AuthMode mode, const std::optional<user::TokenStorage>& token) {
  if (mode == AuthMode::None) return std::optional<std::string>{};
  if (!token) return std::unexpected(std::string(kNotLoggedIn));
  return std::optional<std::string>(token->token_type + " " + token->token);
}

std::expected<ApiHttpResponse, std::string> send_api_request(const ApiRequest& request) {
  // Loading the token, the transfer and the token's renewal all block: they run on the
  // blocking pool.
  return rt::run_blocking([&] { return send_blocking(nullptr, request); });
}

std::expected<ApiHttpResponse, std::string> send_api_request(ApiClient& client, const ApiRequest& request) {
  return rt::run_blocking([&] { return send_blocking(&client, request); });
}

void handle_api_error_code(int32_t code) {
  if (code != kTokenInvalidCode) return;
  logging::warn(kLogTarget, "[HTTP] 检测到服务端返回认证失效 (120003)，自动清除本地Token");
  (void)user::clear_token();
}

}  // namespace quorin::http_utils
