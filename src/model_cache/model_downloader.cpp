#include "model_cache/model_downloader.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/replace_all.h"
#include "common/runtime.h"
#include "model_cache/model_cache_detector.h"

namespace quorin::model_cache {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "quorin_lib::model_cache::model_downloader";
constexpr uint32_t kMaxAttempts = 3;
constexpr long kMaxRedirects = 10;

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The longest a transfer goes without looking at the stop request: curl's own progress
// calls can be a second apart while nothing arrives.
constexpr int kPollMilliseconds = 100;

struct CurlHandle {
  CURL* handle = curl_easy_init();
  ~CurlHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
};

struct CurlMulti {
  CURLM* handle = curl_multi_init();
  ~CurlMulti() {
    if (handle) curl_multi_cleanup(handle);
  }
};

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() {
    if (handle) curl_url_cleanup(handle);
  }
  // One part of the address, or empty.
  std::string part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
};

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Everything one attempt at one file needs and keeps while curl calls back.
struct Transfer {
  // Inputs.
  CURL* curl = nullptr;
  AppHandle* app = nullptr;
  std::string_view model_id;
  const std::string& file;
  fs::path path;
  const ByteCounter& counter;
  uint64_t total = 0;
  const DownloadSettings& settings;

  // State.
  bool body_started = false;
  UniqueFd out;
  std::optional<uint64_t> content_length;
  uint64_t file_bytes = 0;
  Clock::time_point last_report;
  Clock::time_point last_data = Clock::now();
  bool stalled = false;
  // A failure of our own side (file creation or write) that ended the transfer.
  std::optional<std::string> failure;

  // The response head has arrived and its body begins: log the size and create the file.
  std::expected<void, std::string> begin_body() {
    body_started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      content_length = static_cast<uint64_t>(length);
    }
    logging::info(kTarget, fmt::format("开始下载 {}: {} bytes", file,
                                       content_length ? std::to_string(*content_length) : std::string("未知大小")));
    out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) return std::unexpected(fmt::format("创建文件失败 ({}): {}", file, io_error_text(errno)));
    last_report = Clock::now();
    return {};
  }

  std::expected<void, std::string> write_chunk(const char* data, size_t length) {
    auto written = write_all(out.get(), std::string_view(data, length));
    if (!written) return std::unexpected(fmt::format("写入文件失败 ({}): {}", file, written.error()));
    return {};
  }

  void chunk_received(size_t length) {
    file_bytes += length;
    const uint64_t new_total = counter->fetch_add(length) + length;
    const auto now = Clock::now();
    last_data = now;
    if (now - last_report < settings.progress_interval) return;
    if (content_length && *content_length > 0) {
      const double percent = static_cast<double>(file_bytes) / static_cast<double>(*content_length) * 100.0;
      constexpr auto kMaxPercent = static_cast<double>(std::numeric_limits<uint32_t>::max());
      const auto whole = static_cast<uint32_t>(std::min(percent, kMaxPercent));
      logging::info(kTarget, fmt::format("下载进度 {}: {:.2f}MB / {:.2f}MB ({}%)", file, megabytes(file_bytes),
                                         megabytes(*content_length), whole));
    }
    if (app) {
      // A failed report must not end the transfer, nor unwind through curl.
      try {
        app->emit(kProgressEvent, DownloadProgress{fmt::format("{}/{}", model_id, file), new_total, total}.to_json());
      } catch (...) {
      }
    }
    last_report = now;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!t.body_started) {
      if (auto begun = t.begin_body(); !begun) {
        t.failure = begun.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (auto written = t.write_chunk(data, length); !written) {
      t.failure = written.error();
      return CURL_WRITEFUNC_ERROR;
    }
    t.chunk_received(length);
    return length;
  }

  // Whether the transfer must end now: the program is quitting (a running download is
  // not waited for), or nothing has arrived for the stall limit.
  bool must_end() {
    if (settings.stop_requested && settings.stop_requested()) return true;
    if (Clock::now() - last_data < settings.stall_timeout) return false;
    stalled = true;
    return true;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->must_end() ? 1 : 0;
  }
};

std::string curl_error(CURLcode code, const char* buffer) {
  return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

std::expected<void, std::string> configure(CURL* curl, const std::string& url, const std::string& referer,
                                           const DownloadSettings& settings, Transfer& transfer, char* error_buffer) {
  const auto check = [](CURLcode code) -> std::expected<void, std::string> {
    if (code != CURLE_OK) return std::unexpected(fmt::format("创建HTTP客户端失败: {}", curl_easy_strerror(code)));
    return {};
  };
  const std::string user_agent(kDownloadUserAgent);
  const long timeout_ms = static_cast<long>(settings.request_timeout.count());
  // The progress callback must run more often than the stall limit to notice a stall.
  for (CURLcode code : {
           curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer),
           curl_easy_setopt(curl, CURLOPT_URL, url.c_str()),
           curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str()),
           curl_easy_setopt(curl, CURLOPT_REFERER, referer.c_str()),
           curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L),
           curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms),
           curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L),
           // check_hub_root has allowed plain http for a loopback hub only.
           curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"),
           // A redirect never leaves TLS: a hub answer must not send us to plain http.
           curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L),
           curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"),
           curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects),
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L),
           curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L),
           curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body),
           curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer),
           curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L),
           curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress),
           curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer),
       }) {
    if (auto ok = check(code); !ok) return ok;
  }
  return {};
}

struct FileJob {
  AppHandle* app;
  std::string_view model_id;
  const std::string& file;
  uint64_t expected;
  fs::path path;
  std::string url;
  const ByteCounter& counter;
  uint64_t total;
  const DownloadSettings& settings;
};

// Runs the transfer to its end, waking at least every kPollMilliseconds to ask whether it
// must end now.
CURLcode perform(CURL* curl, Transfer& transfer) {
  CurlMulti multi;
  if (!multi.handle || curl_multi_add_handle(multi.handle, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.handle, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.handle, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (transfer.must_end()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi.handle, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.handle, curl);
  return result;
}

// One attempt: a new client, one GET, the body streamed into the file.
std::expected<void, std::string> fetch_model_file(const FileJob& job) {
  ensure_curl_initialised();
  CurlHandle curl;
  if (!curl.handle) return std::unexpected(std::string("创建HTTP客户端失败: curl_easy_init failed"));
  Transfer transfer{.curl = curl.handle,
                    .app = job.app,
                    .model_id = job.model_id,
                    .file = job.file,
                    .path = job.path,
                    .counter = job.counter,
                    .total = job.total,
                    .settings = job.settings};
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string referer = job.settings.hub_root + "/";
  if (auto configured = configure(curl.handle, job.url, referer, job.settings, transfer, error_buffer); !configured) {
    return configured;
  }

  logging::info(kTarget, fmt::format("下载 URL: {}", job.url));
  const CURLcode code = perform(curl.handle, transfer);
  if (transfer.failure) return std::unexpected(*transfer.failure);
  if (code != CURLE_OK) {
    if (code == CURLE_HTTP_RETURNED_ERROR) {
      return std::unexpected(fmt::format("服务器返回错误 ({}): {}", job.file, curl_error(code, error_buffer)));
    }
    const std::string cause =
        transfer.stalled ? fmt::format("no data received for {} ms", job.settings.stall_timeout.count())
                         : curl_error(code, error_buffer);
    if (!transfer.body_started) {
      long status = 0;
      curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
      // Without a successful response head the request itself failed; with one, the body did.
      if (status < 200 || status >= 300) return std::unexpected(fmt::format("发起下载请求失败: {}", cause));
      if (auto begun = transfer.begin_body(); !begun) return begun;
    }
    return std::unexpected(fmt::format("下载数据失败 ({}): {}", job.file, cause));
  }
  if (!transfer.body_started) {
    if (auto begun = transfer.begin_body(); !begun) return begun;
  }
  if (::fsync(transfer.out.get()) != 0) {
    return std::unexpected(fmt::format("刷新文件失败 ({}): {}", job.file, io_error_text(errno)));
  }
  // A body that ends cleanly but short (or an error page served as 200) is no model file.
  if (job.expected != 0 && transfer.file_bytes != job.expected) {
    return std::unexpected(fmt::format("下载数据失败 ({}): 文件大小不匹配 (实际: {}, 预期: {})", job.file,
                                       transfer.file_bytes, job.expected));
  }
  logging::info(kTarget, fmt::format("文件下载完成: {} ({:.2f}MB)", job.file, megabytes(transfer.file_bytes)));
  return {};
}

std::expected<void, std::string> fetch_model_file_with_retry(const FileJob& job) {
  std::string last_error;
  for (uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    auto fetched = fetch_model_file(job);
    if (fetched) return fetched;
    last_error = fetched.error();
    // Quitting is no failure: nothing is retried or reported.
    if (job.settings.stop_requested && job.settings.stop_requested()) return std::unexpected(last_error);
    if (attempt < kMaxAttempts) {
      const auto pause_seconds = std::chrono::duration_cast<std::chrono::seconds>(job.settings.retry_pause).count();
      logging::warn(kTarget, fmt::format("下载失败 ({}/{}): {}，{}秒后重试...", attempt, kMaxAttempts, last_error,
                                         pause_seconds));
      if (job.settings.sleep) {
        job.settings.sleep(job.settings.retry_pause);
      } else {
        std::this_thread::sleep_for(job.settings.retry_pause);
      }
      std::error_code ignored;
      fs::remove(job.path, ignored);
    } else {
      logging::error(kTarget, fmt::format("下载失败，已重试 {} 次: {}", kMaxAttempts, last_error));
    }
  }
  return std::unexpected(last_error);
}

std::expected<fs::path, std::string> download_model_blocking(AppHandle* app, std::string_view model_id,
                                                             const ByteCounter& downloaded, uint64_t total,
                                                             const DownloadSettings& settings) {
  auto base = model_cache_base_dir();
  if (!base) return std::unexpected(std::string("无法获取缓存基础路径"));
  const fs::path folder = *base / model_id;

  const auto one_writer_per_model = lock_model_folder(model_id);
  if (is_model_cached(*base, model_id)) {
    logging::info(kTarget, fmt::format("模型已存在且完整: {}", folder.string()));
    downloaded->fetch_add(model_dir_file_bytes(folder));
    return folder;
  }

  logging::info(kTarget, fmt::format("模型不完整或不存在，开始下载: {}", model_id));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("创建模型目录失败: {}", io_error_text(ec)));

  const auto names = model_file_names(model_id);
  const auto sizes = expected_file_sizes(model_id);
  if (names.empty()) return std::unexpected(fmt::format("未知的模型类型: {}", model_id));
  const size_t n = names.size();
  logging::info(kTarget, fmt::format("开始下载 {} 个文件到: {}", n, folder.string()));

  for (size_t i = 0; i < n; ++i) {
    const std::string& file = names[i];
    const uint64_t expected = sizes[i];
    const fs::path path = folder / file;

    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      const auto length = static_cast<uint64_t>(st.st_size);
      if ((expected != 0 && length == expected) || (expected == 0 && length != 0)) {
        logging::info(kTarget, fmt::format("文件已存在且完整，跳过: {}", file));
        downloaded->fetch_add(expected != 0 ? expected : length);
        continue;
      }
      logging::warn(kTarget,
                    fmt::format("文件大小不匹配，删除残缺文件: {} (实际: {}, 预期: {})", file, length, expected));
      std::error_code ignored;
      fs::remove(path, ignored);
    }

    logging::info(kTarget, fmt::format("[{}/{}] 下载文件: {}", i + 1, n, file));
    const FileJob job{.app = app,
                      .model_id = model_id,
                      .file = file,
                      .expected = expected,
                      .path = path,
                      .url = model_file_url(settings.hub_root, model_id, file),
                      .counter = downloaded,
                      .total = total,
                      .settings = settings};
    if (auto fetched = fetch_model_file_with_retry(job); !fetched) return std::unexpected(fetched.error());
    logging::info(kTarget, fmt::format("[{}/{}] 文件下载完成: {}", i + 1, n, file));
  }

  logging::info(kTarget, fmt::format("模型下载完成: {}", folder.string()));
  return folder;
}

}  // namespace

DownloadSettings DownloadSettings::from_environment() {
  DownloadSettings settings;
  if (const char* root = std::getenv(kHubUrlVariable); root && *root) {
    settings.hub_root = root;
    while (!settings.hub_root.empty() && settings.hub_root.back() == '/') settings.hub_root.pop_back();
  }
  return settings;
}

Json DownloadProgress::to_json() const {
  Json payload = Json::object();
  payload["modelId"] = model_id;
  payload["downloadedBytes"] = downloaded_bytes;
  payload["totalBytes"] = total_bytes;
  return payload;
}

std::string model_file_url(std::string_view hub_root, std::string_view model_id, std::string_view file_name) {
  std::string url = std::string(hub_root) + "/api/v1/models/iic/{model}/repo?Revision={revision}&FilePath={file}";
  replace_all(url, "{model}", model_id);
  replace_all(url, "{revision}", kModelRevision);
  replace_all(url, "{file}", file_name);
  return url;
}

std::expected<void, std::string> check_hub_root(std::string_view hub_root) {
  ensure_curl_initialised();
  const std::string root(hub_root);
  CurlUrl url;
  const bool parsed = url.handle && curl_url_set(url.handle, CURLUPART_URL, root.c_str(), 0) == CURLUE_OK;
  const std::string scheme = parsed ? url.part(CURLUPART_SCHEME) : std::string();
  if (scheme == "https" || (scheme == "http" && is_loopback_host(url.part(CURLUPART_HOST)))) return {};
  return std::unexpected(fmt::format("模型仓库地址无效: {} (只允许 https，本机地址除外)", root));
}

std::unique_lock<std::mutex> lock_model_folder(std::string_view model_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto it = locks.find(model_id);
    if (it == locks.end()) it = locks.emplace(std::string(model_id), std::make_unique<std::mutex>()).first;
    lock = it->second.get();
  }
  return std::unique_lock(*lock);
}

std::expected<fs::path, std::string> download_model(AppHandle* app, std::string_view model_id,
                                                    const ByteCounter& downloaded, uint64_t total,
                                                    const DownloadSettings& settings) {
  if (auto checked = check_hub_root(settings.hub_root); !checked) return std::unexpected(checked.error());
  // Network and file work is blocking: it runs on the blocking pool, never on a task thread.
  return rt::run_blocking([&] { return download_model_blocking(app, model_id, downloaded, total, settings); });
}

}  // namespace quorin::model_cache
