/*
 * Performs blocking HTTPS downloads with libcurl, as a streamed GET or as a text of limited size.
 * https_get checks the address, sets up a fresh handle per call and runs it; libcurl then calls
 * back into a Transfer on the same stack, which passes the start, the body pieces and the ticks on
 * to the request. Error text from the body or tick callback is kept in the Transfer and returned
 * in place of libcurl's own code. https_get_text builds on this by collecting the pieces.
 */
#include "platform/app/updater/update_download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "build_config.h"
#include "common/log.h"
#include "common/runtime.h"

namespace quorin::platform::updater {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::app::updater";
constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves less than a byte a second for a minute has stalled.
constexpr long kLowSpeedSeconds = 60;
constexpr long kMaxRedirects = 5;

// The global setup runs once per process and its result is kept, so after a failure later calls
// report the same code without another try.
CURLcode ensure_curl() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

struct Transfer {
  const HttpsGet* request = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  std::string body_error;

  void start() {
    if (started) return;
    started = true;
    if (!request->on_start) return;
    // libcurl reports -1 for an unannounced length; that becomes nullopt, while an announced 0
    // stays 0.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    request->on_start(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
  }

  // The first piece triggers start(), so on_start comes before on_body. The error text is saved in
  // the Transfer because libcurl can only carry a code back through curl_easy_perform.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    self->start();
    const size_t n = size * count;
    if (self->request->on_body) {
      auto written = self->request->on_body(std::string_view(data, n));
      if (!written) {
        self->body_error = written.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return n;
  }

  // Ends the transfer when the program shuts down or the caller's tick says so.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return aborts the transfer. A shutdown sets no body_error, so the caller gets the
    // general network text from failure_cause.
    if (rt::shutting_down()) return 1;
    auto* self = static_cast<Transfer*>(user);
    if (!self->request->on_tick) return 0;
    auto going = self->request->on_tick();
    if (going) return 0;
    self->body_error = going.error();
    return 1;
  }
};

// The person reads Chinese; libcurl's English goes to the log only.
std::string failure_cause(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "请求超时，请检查网络连接后重试";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return "无法连接到服务器，请检查网络连接或稍后重试";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return "与服务器的连接中断，请稍后重试";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE: return "无法建立安全连接，服务器的证书未通过校验";
    // A redirect to a scheme other than https ends with this code.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS: return "服务器转向了不允许的地址";
    default: return "网络请求失败，请稍后重试";
  }
}

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::expected<void, std::string> https_get(const HttpsGet& request) {
  if (!is_https_url(request.url)) return std::unexpected("更新地址必须使用 HTTPS: " + request.url);
  if (CURLcode init = ensure_curl(); init != CURLE_OK)
    return std::unexpected(fmt::format("请求更新服务器失败: {}", curl_easy_strerror(init)));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected("请求更新服务器失败: 无法创建 HTTP 客户端");

  Transfer transfer{&request, curl.get()};
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string user_agent = fmt::format("{}/{}", build::kProductName, build::kVersion);
  CURL* c = curl.get();
  CURLcode set = CURLE_OK;
  // All these options are set before the loop body first runs, and the loop keeps the first
  // failure, so a refused protocol limit or peer check stops the request before it is sent.
  // CURLOPT_NOPROGRESS must be 0 or on_progress is not called, and 0 in CURLOPT_TIMEOUT_MS means
  // no limit.
  for (CURLcode code : {
           curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer),
           curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()),
           curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str()),
           curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
           curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"),
           curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L),
           curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"),
           curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects),
           curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L),
           curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L),
           curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L),
           curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds),
           curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L),
           curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds),
           curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count())),
           curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body),
           curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer),
           curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L),
           curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress),
           curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer),
       })
    if (set == CURLE_OK) set = code;
  if (set == CURLE_OK && !request.ca_file.empty()) set = curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  if (set != CURLE_OK) return std::unexpected(fmt::format("请求更新服务器失败: {}", curl_easy_strerror(set)));

  const CURLcode result = curl_easy_perform(c);
  // Comes before the result code: a callback's error also makes curl_easy_perform fail, but with a
  // code that says only that the transfer was aborted.
  if (!transfer.body_error.empty()) return std::unexpected(transfer.body_error);
  // CURLOPT_FAILONERROR turns a status of 400 or more into this code, so an error page is not
  // taken for the download.
  if (result == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return std::unexpected(fmt::format("更新服务器返回 HTTP {}", status));
  }
  if (result != CURLE_OK) {
    logging::warn(kTarget, fmt::format("请求 {} 失败: {}", request.url,
                                       error_buffer[0] ? error_buffer : curl_easy_strerror(result)));
    return std::unexpected("请求更新服务器失败: " + failure_cause(result));
  }
  // An empty body does not reach on_body, so on_start is called here; after a normal body this
  // does nothing.
  transfer.start();
  return {};
}

std::expected<std::string, std::string> https_get_text(const std::string& url, const std::string& ca_file,
                                                       size_t max_bytes, std::chrono::milliseconds time_limit) {
  std::string body;
  HttpsGet request{url, ca_file, time_limit, nullptr,
                   [&body, max_bytes](std::string_view piece) -> std::expected<void, std::string> {
                     // Tested before appending, so the text stays within the limit: with max_bytes
                     // 1000 and 900 held, a piece of 100 is taken and one of 101 ends the
                     // transfer.
                     if (body.size() + piece.size() > max_bytes) return std::unexpected("更新清单过大");
                     body.append(piece);
                     return {};
                   }};
  auto done = https_get(request);
  if (!done) return std::unexpected(done.error());
  return body;
}

}  // namespace quorin::platform::updater
