#include "ai_optimizer/shared_ai_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/retry_cell.h"
#include "common/runtime.h"

namespace quorin::ai_optimizer {
namespace {

// Handles kept for reuse beyond this many are closed with their connections.
constexpr size_t kMaxIdleHandles = 8;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool holds_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// What curl hands back while one request runs.
struct Exchange {
  long status = 0;
  // The final (non-1xx) head has arrived whole.
  bool head_done = false;
  std::string content_type;
  std::string body;
  bool body_too_large = false;

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      x.head_done = false;
      x.content_type.clear();
      x.status = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        const std::string_view code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), x.status);
      }
    } else if (trim_line(line).empty()) {
      if (x.status >= 200) x.head_done = true;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (iequals(trim_line(line.substr(0, colon)), "content-type")) {
        x.content_type = std::string(trim_line(line.substr(colon + 1)));
      }
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    if (length > AiHttpClient::kMaxReplyBytes - x.body.size()) {
      // Returning less than was handed over ends the transfer with a write error.
      x.body_too_large = true;
      x.body.clear();
      x.body.shrink_to_fit();
      return 0;
    }
    x.body.append(data, length);
    return length;
  }

  // Quitting the program ends a request instead of waiting for its time limit.
  static int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return rt::shutting_down() ? 1 : 0; }
};

AiHttpClient::SendFailure::Kind failure_kind(CURLcode code) {
  using Kind = AiHttpClient::SendFailure::Kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Kind::TimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return Kind::Connect;
    default: return Kind::Other;
  }
}

}  // namespace

// libcurl does not support sharing its connection cache between threads that transfer at
// the same time, so the open connections stay with the easy handles, and a handle serves
// one request at a time: a request takes an idle handle (and its connections) or a new one,
// and gives it back when done. DNS answers and TLS sessions are shared across handles.
struct AiHttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  CURL* take() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        curl_easy_reset(handle);  // keeps the handle's open connections
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    {
      std::lock_guard guard(idle_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

AiHttpClient::AiHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AiHttpClient::~AiHttpClient() = default;

std::expected<std::shared_ptr<AiHttpClient>, std::string> AiHttpClient::create() {
  ensure_curl_initialised();
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (!impl->share) return std::unexpected(std::string("curl_share_init failed"));
  for (CURLSHcode code : {
           curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock),
           curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock),
           curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()),
           curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
           curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
       }) {
    if (code != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(code)));
  }
  return std::shared_ptr<AiHttpClient>(new AiHttpClient(std::move(impl)));
}

std::expected<AiHttpClient::Reply, AiHttpClient::SendFailure> AiHttpClient::post_json(const Request& request) {
  if (holds_control_character(request.api_key)) {
    return std::unexpected(
        SendFailure{SendFailure::Kind::Other, "invalid header value: the API key holds a control character"});
  }
  if (request.timeout_ms == 0) {
    return std::unexpected(SendFailure{SendFailure::Kind::TimedOut, "Operation timed out after 0 milliseconds"});
  }
  CURL* curl = impl_->take();
  if (!curl) return std::unexpected(SendFailure{SendFailure::Kind::Other, "curl_easy_init failed"});

  curl_slist* headers = nullptr;
  // Local model servers (ollama, LM Studio) need no key; "Bearer " with nothing after it
  // would be a malformed credential.
  if (!request.api_key.empty()) {
    const std::string authorization = "Authorization: Bearer " + request.api_key;
    headers = curl_slist_append(headers, authorization.c_str());
  }
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // send the body at once, never wait for 100 Continue

  // libcurl reads 0 as "no limit" and takes a long; larger limits are clamped to it.
  const long timeout = static_cast<long>(std::min<uint64_t>(request.timeout_ms, LONG_MAX));
  Exchange exchange;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_OK;
  for (CURLcode set : {
           curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer),
           curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share),
           curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()),
           curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"),
           curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L),
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L),
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L),
           curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L),
           curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout),
           curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout),
           curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers),
           curl_easy_setopt(curl, CURLOPT_POST, 1L),
           curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body.size())),
           curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json_body.data()),
           // A proxy's answer to CONNECT is not the service's head.
           curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
           curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Exchange::on_header),
           curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange),
           curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::on_body),
           curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange),
           curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L),
           curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress),
       }) {
    if (set != CURLE_OK && code == CURLE_OK) code = set;
  }
  if (code == CURLE_OK) code = curl_easy_perform(curl);
  // The handle must not keep pointers to this call's buffers.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  impl_->give_back(curl);

  const std::string description = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  if (!exchange.head_done) {
    if (code == CURLE_OK) return std::unexpected(SendFailure{SendFailure::Kind::Other, "no response head received"});
    return std::unexpected(SendFailure{failure_kind(code), description});
  }
  Reply reply{exchange.status, std::move(exchange.content_type), std::move(exchange.body), std::nullopt,
              exchange.body_too_large};
  if (exchange.body_too_large) {
    reply.body_error = fmt::format("response body exceeds {} bytes", kMaxReplyBytes);
  } else if (code != CURLE_OK) {
    reply.body_error = description;
  }
  return reply;
}

std::expected<std::shared_ptr<AiHttpClient>, std::string> shared_ai_client() {
  static RetryCell<AiHttpClient> cell;
  auto client = cell.get_or_try_init(&AiHttpClient::create);
  if (!client) return std::unexpected("创建AI HTTP客户端失败: " + client.error());
  return client;
}

}  // namespace quorin::ai_optimizer
