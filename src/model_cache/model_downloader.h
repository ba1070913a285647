#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/runtime.h"
#include "core/app_handle.h"

// Fetches the missing or damaged files of one model folder from the model hub, file by
// file, with retries and progress events.
namespace quorin::model_cache {

inline constexpr std::string_view kModelRevision = "v2.0.5";
inline constexpr std::string_view kDownloadUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kDefaultHubRoot = "https://www.modelscope.cn";
// Environment variable that points downloads at another hub (scheme and host).
inline constexpr const char* kHubUrlVariable = "QUOR_MODEL_HUB_URL";
inline constexpr const char* kProgressEvent = "model-download-progress";

struct DownloadSettings {
  // Scheme and host of the hub, without a trailing slash.
  std::string hub_root{kDefaultHubRoot};
  // Covers connection, response and the whole body of one request.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(1800);
  // An attempt that receives nothing for this long fails instead of waiting out the
  // request limit.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds retry_pause = std::chrono::seconds(2);
  std::chrono::milliseconds progress_interval = std::chrono::seconds(1);
  // How the pause between attempts is waited; tests replace it.
  std::function<void(std::chrono::milliseconds)> sleep;
  // True once the program is quitting: a download then ends at once, without retries.
  // Tests replace it.
  std::function<bool()> stop_requested = rt::shutting_down;

  // The defaults, with the hub root taken from QUOR_MODEL_HUB_URL when it is set.
  static DownloadSettings from_environment();
};

// Bytes received by one caller's whole operation, shared across its models.
using ByteCounter = std::shared_ptr<std::atomic<uint64_t>>;

// Payload of "model-download-progress".
struct DownloadProgress {
  std::string model_id;  // "{model id}/{file name}"
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  Json to_json() const;
};

// {hub_root}/api/v1/models/iic/{model}/repo?Revision={revision}&FilePath={file}
std::string model_file_url(std::string_view hub_root, std::string_view model_id, std::string_view file_name);

// Model files come over https; plain http only from a hub on this machine (the loopback
// stand-ins of tests). Fails with "模型仓库地址无效: …" otherwise.
std::expected<void, std::string> check_hub_root(std::string_view hub_root);

// Held while a model's folder is written (a download) or removed (a delete), so that
// neither meets the other's half-done work. Blocks while another holder works.
std::unique_lock<std::mutex> lock_model_folder(std::string_view model_id);

// Makes the model's folder complete and returns its path. Files already at their
// expected size are kept (and counted); every other listed file is fetched, up to three
// attempts each. Progress events go to every window of `app` (none when null) against
// `total`. Calls for the same model id run one after another. Blocks until done: called on
// the blocking pool (or a thread of its own), never on a task thread. When
// `settings.stop_requested()` turns true the transfer ends at once and the result is a
// failure that nobody needs to report.
std::expected<std::filesystem::path, std::string> download_model(
    AppHandle* app, std::string_view model_id, const ByteCounter& downloaded, uint64_t total,
    const DownloadSettings& settings = DownloadSettings::from_environment());

}  // namespace quorin::model_cache
