/*
 * Downloads a model's files one after another from the hub into the cache folder and reports
 * progress on the way. download_model checks the hub address and moves to the blocking pool, where
 * download_model_blocking takes the model's lock, skips files that are already complete and
 * describes each other one in a FileJob. The retry loop runs fetch_model_file for that job, and a
 * FileWrite holds the state of a single attempt. The byte counter belongs to the caller and can
 * span several models. The first file that fails for good ends the call.
 */
#include "model_cache/model_downloader.h"

#include <arpa/inet.h>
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
#include "platform/http/http_transport.h"

namespace quorin::model_cache {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorin_lib::model_cache::model_downloader";
// Counts the first try too, so a file gets two repeats at most.
constexpr uint32_t kMaxAttempts = 3;
constexpr long kMaxRedirects = 10;
// Cap of a file the catalogue gives no size for.
constexpr uint64_t kMaxUnlistedFileBytes = uint64_t{2} << 30;

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Borrows the file name, counter and settings by reference and the model id as a view, so it must
// not outlive the loop pass that builds it. app may be null, in which case no progress events are
// sent.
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

// What one attempt at one file keeps while the body arrives.
struct FileWrite {
  const FileJob& job;
  // Keeps the descriptor for the whole attempt, because fetch_model_file still needs it for fsync
  // after the transfer.
  UniqueFd out;
  std::optional<uint64_t> content_length;
  // Bytes of this attempt that are already in the shared counter; progress() takes the difference
  // from it.
  uint64_t file_bytes = 0;

  // The answer's body begins: log the size and create the file.
  std::expected<int, std::string> open(const platform::http::Head& head) {
    // Refused before the file is created, so an error page does not end up under a model file's
    // name.
    if (head.status >= 400) {
      return std::unexpected(
          fmt::format("服务器返回错误 ({}): The requested URL returned error: {}", job.file, head.status));
    }
    content_length = head.content_length;
    logging::info(kTarget, fmt::format("开始下载 {}: {} bytes", job.file,
                                       content_length ? std::to_string(*content_length) : std::string("未知大小")));
    // O_TRUNC makes each attempt start from an empty file; a partial body is not resumed.
    out.reset(::open(job.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) return std::unexpected(fmt::format("创建文件失败 ({}): {}", job.file, io_error_text(errno)));
    return out.get();
  }

  // Receives the running total of this attempt, not the size of the last piece. The size check
  // after the transfer uses the last value given here, so the transport has to report the final
  // count too.
  void progress(uint64_t written) {
    // fetch_add returns the value before the addition, so the step is added once more to get the
    // new total. With file_bytes at 1000, written at 1500 and the counter at 5000, the step is 500
    // and new_total 5500. file_bytes must be updated after this line, or the step would be zero.
    const uint64_t new_total = job.counter->fetch_add(written - file_bytes) + (written - file_bytes);
    file_bytes = written;
    if (content_length && *content_length > 0) {
      const double percent = static_cast<double>(file_bytes) / static_cast<double>(*content_length) * 100.0;
      constexpr auto kMaxPercent = static_cast<double>(std::numeric_limits<uint32_t>::max());
      // A body longer than its announced length gives more than 100 percent, and converting a
      // double beyond the uint32_t range is undefined, hence the limit. 50 of 200 bytes give 25.
      const auto whole = static_cast<uint32_t>(std::min(percent, kMaxPercent));
      logging::info(kTarget, fmt::format("下载进度 {}: {:.2f}MB / {:.2f}MB ({}%)", job.file, megabytes(file_bytes),
                                         megabytes(*content_length), whole));
    }
    if (job.app) {
      // A failed report must not end the transfer, nor unwind through curl.
      try {
        // The event names model and file together, while the byte figures cover the caller's whole
        // total.
        job.app->emit(kProgressEvent,
                      DownloadProgress{fmt::format("{}/{}", job.model_id, job.file), new_total, job.total}.to_json());
      } catch (...) {  // NOLINT(bugprone-empty-catch): the progress event is only informative
      }
    }
  }
};

// One attempt: one GET, the body streamed into the file.
std::expected<void, std::string> fetch_model_file(const FileJob& job) {
  auto transport = platform::http::shared_transport();
  if (!transport) return std::unexpected("创建HTTP客户端失败: " + transport.error());
  const auto& settings = job.settings;
  // A listed file is never longer than its listed size.
  const uint64_t cap = job.expected != 0 ? job.expected : kMaxUnlistedFileBytes;
  // check_hub_root has allowed plain http for a loopback hub only; a redirect goes to https.
  const platform::http::Request request{
      .url = job.url,
      .headers = {{"User-Agent", std::string(kDownloadUserAgent)}, {"Referer", settings.hub_root + "/"}},
      .max_redirects = kMaxRedirects,
      .limits = {.max_body_bytes = cap, .deadline = settings.request_timeout, .stall_limit = settings.stall_timeout},
      .cancelled = settings.stop_requested};
  // The callbacks below refer to this object, so it has to stay in place until fetch_to_file
  // returns.
  FileWrite write{job};
  const platform::http::FileTarget target{
      .open = [&write](const platform::http::Head& head, platform::http::Limits&) { return write.open(head); },
      .on_progress = [&write](uint64_t written) { write.progress(written); },
      .progress_interval = settings.progress_interval};

  logging::info(kTarget, fmt::format("下载 URL: {}", job.url));
  auto done = (*transport)->fetch_to_file(request, target);
  if (!done) {
    using Kind = platform::http::Failure::Kind;
    const auto& failure = done.error();
    // These kinds get their own wording. The others, such as a lost connection, are told apart
    // below by whether a response head had arrived.
    switch (failure.kind) {
      case Kind::Refused: return std::unexpected(failure.description);
      case Kind::WriteFailed:
        return std::unexpected(fmt::format("写入文件失败 ({}): {}", job.file, failure.description));
      case Kind::Setup: return std::unexpected("创建HTTP客户端失败: " + failure.description);
      case Kind::TooLarge:
        return std::unexpected(
            fmt::format("下载数据失败 ({}): 文件大小不匹配 (实际: 超过 {}, 预期: {})", job.file, cap, job.expected));
      default: break;
    }
    // Without a successful response head the request itself failed; with one, the body did.
    if (!failure.head || failure.head->status < 200 || failure.head->status >= 300) {
      return std::unexpected(fmt::format("发起下载请求失败: {}", failure.description));
    }
    return std::unexpected(fmt::format("下载数据失败 ({}): {}", job.file, failure.description));
  }
  // Write errors can surface late, when cached data reaches the disk. Syncing first means that a
  // full or failing disk is reported here and not taken for a finished file.
  if (::fsync(write.out.get()) != 0) {
    return std::unexpected(fmt::format("刷新文件失败 ({}): {}", job.file, io_error_text(errno)));
  }
  // A body that ends cleanly but short (or an error page served as 200) is no model file.
  if (job.expected != 0 && write.file_bytes != job.expected) {
    return std::unexpected(fmt::format("下载数据失败 ({}): 文件大小不匹配 (实际: {}, 预期: {})", job.file,
                                       write.file_bytes, job.expected));
  }
  logging::info(kTarget, fmt::format("文件下载完成: {} ({:.2f}MB)", job.file, megabytes(write.file_bytes)));
  return {};
}

// Runs up to three attempts with a pause between them and returns the error of the last one. A
// stop request ends the loop after the current attempt, without a pause or a warning.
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
      // A caller can supply its own waiting function in the settings; without one the thread
      // simply sleeps.
      if (job.settings.sleep) {
        job.settings.sleep(job.settings.retry_pause);
      } else {
        std::this_thread::sleep_for(job.settings.retry_pause);
      }
      std::error_code ignored;
      // A failed removal can be ignored, since the next attempt truncates the file when it opens
      // it.
      fs::remove(job.path, ignored);
    } else {
      // The partial file stays on disk after the last attempt. The next download of this model
      // sees its wrong size and removes it.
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
  fs::path folder = *base / model_id;  // returned, so not const: moved out, not copied

  // Taken before the completeness check: a second caller for the same model waits here, then finds
  // the finished files and returns without fetching them again. The lock is held until the
  // function returns.
  const auto one_writer_per_model = lock_model_folder(model_id);
  if (is_model_cached(*base, model_id)) {
    logging::info(kTarget, fmt::format("模型已存在且完整: {}", folder.string()));
    // Counts the existing files as downloaded, so a caller going through several models sees the
    // counter move on although nothing was transferred.
    downloaded->fetch_add(model_dir_file_bytes(folder));
    return folder;
  }

  logging::info(kTarget, fmt::format("模型不完整或不存在，开始下载: {}", model_id));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("创建模型目录失败: {}", io_error_text(ec)));

  const auto names = model_file_names(model_id);
  const auto sizes = expected_file_sizes(model_id);
  // An id outside the catalogue has no file list; without this test the loop would do nothing and
  // report success.
  if (names.empty()) return std::unexpected(fmt::format("未知的模型类型: {}", model_id));
  const size_t n = names.size();
  logging::info(kTarget, fmt::format("开始下载 {} 个文件到: {}", n, folder.string()));

  for (size_t i = 0; i < n; ++i) {
    const std::string& file = names[i];
    const uint64_t expected = sizes[i];
    const fs::path path = folder / file;

    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      const auto length = static_cast<uint64_t>(st.st_size);
      // The same rule as in is_model_cached for a listed size, applied per file so that an
      // interrupted model continues with the files it lacks. With three of four files complete,
      // only the fourth is fetched. Without a listed size, an empty file is not accepted.
      if ((expected != 0 && length == expected) || (expected == 0 && length != 0)) {
        logging::info(kTarget, fmt::format("文件已存在且完整，跳过: {}", file));
        // Skipped bytes go into the counter as well, or the progress could not reach the total
        // after an interrupted download.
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
    // Files finished so far are kept, which lets a later call skip them.
    if (auto fetched = fetch_model_file_with_retry(job); !fetched) return std::unexpected(fetched.error());
    logging::info(kTarget, fmt::format("[{}/{}] 文件下载完成: {}", i + 1, n, file));
  }

  logging::info(kTarget, fmt::format("模型下载完成: {}", folder.string()));
  return folder;
}

}  // namespace

DownloadSettings DownloadSettings::from_environment() {
  DownloadSettings settings;
  // An unset or empty variable leaves the default address. Trailing slashes are cut, however many
  // there are, because model_file_url adds a path that begins with one.
  if (const char* root = std::getenv(kHubUrlVariable); root && *root) {
    settings.hub_root = root;
    while (!settings.hub_root.empty() && settings.hub_root.back() == '/') settings.hub_root.pop_back();
  }
  return settings;
}

Json DownloadProgress::to_json() const {
  Json payload = Json::object();
  // During a transfer this holds the model id and the file name joined by a slash, as progress()
  // builds it, and not the bare id.
  payload["modelId"] = model_id;
  payload["downloadedBytes"] = downloaded_bytes;
  payload["totalBytes"] = total_bytes;
  return payload;
}

// Joins the parts as they are, so hub_root must come without a trailing slash. The revision is the
// same constant for each model, which ties the addresses to the sizes listed in the catalogue.
std::string model_file_url(std::string_view hub_root, std::string_view model_id, std::string_view file_name) {
  std::string url = std::string(hub_root) + "/api/v1/models/iic/{model}/repo?Revision={revision}&FilePath={file}";
  replace_all(url, "{model}", model_id);
  replace_all(url, "{revision}", kModelRevision);
  replace_all(url, "{file}", file_name);
  return url;
}

std::expected<void, std::string> check_hub_root(std::string_view hub_root) {
  const std::string root(hub_root);
  const auto url = platform::http::split_url(root);
  // An address that cannot be split leaves the scheme empty and is refused below. The host is read
  // only after the scheme has compared equal to http, so url is known to hold a value there.
  const std::string scheme = url ? url->scheme : std::string();
  if (scheme == "https" || (scheme == "http" && is_loopback_host(url->host))) return {};
  return std::unexpected(fmt::format("模型仓库地址无效: {} (只允许 https，本机地址除外)", root));
}

// Gives each model id its own mutex, created at first use, and returns it locked. Downloads of
// different models can therefore run side by side. The mutex is not recursive: a caller that
// already holds the lock for an id must not call download_model for it, or it would wait for
// itself.
std::unique_lock<std::mutex> lock_model_folder(std::string_view model_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    // Guards the map alone and is released before the wait for the model's mutex. Held any longer,
    // one running download would block lock requests for the other models too.
    std::lock_guard guard(registry_mutex);
    auto it = locks.find(model_id);
    if (it == locks.end()) it = locks.emplace(std::string(model_id), std::make_unique<std::mutex>()).first;
    // Stays valid after the guard is gone, because entries are not removed from the map and each
    // mutex has its own allocation.
    lock = it->second.get();
  }
  return std::unique_lock(*lock);
}

std::expected<fs::path, std::string> download_model(AppHandle* app, std::string_view model_id,
                                                    const ByteCounter& downloaded, uint64_t total,
                                                    const DownloadSettings& settings) {
  // Checked before the lock, the folder or the network is touched, so a refused address leaves no
  // trace on disk. It also means that a complete model is not returned while the address is
  // invalid.
  if (auto checked = check_hub_root(settings.hub_root); !checked) return std::unexpected(checked.error());
  // Network and file work is blocking: it runs on the blocking pool, never on a task thread.
  return rt::run_blocking([&] { return download_model_blocking(app, model_id, downloaded, total, settings); });
}

}  // namespace quorin::model_cache
