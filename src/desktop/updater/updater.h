#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "desktop/updater/update_config.h"
#include "desktop/updater/update_layout.h"

namespace quorin::desktop::updater {

// What a package download may take: at most its announced length and `max_bytes`, and a
// few minutes plus the time its size needs at a slow line's rate.
struct DownloadLimits {
  uint64_t max_bytes = uint64_t{1} << 30;
  std::chrono::seconds time_base{300};
  uint64_t slowest_bytes_per_second = 32 * 1024;

  // For `length` bytes, or `max_bytes` when the length is not announced.
  std::chrono::seconds time_limit(std::optional<uint64_t> length) const;
};

// The update facility behind "plugin:updater|check" and "plugin:updater|download_and_install".
// Both block on the network and the disk: call them on the blocking pool. Any thread; one
// lock guards the found updates, and one install runs at a time.
class Updater {
 public:
  using LayoutSource = std::function<InstallLayout()>;
  // Without `config` the settings of this build and environment are read at the first use,
  // so that their Warn lines come after the start banner.
  explicit Updater(std::optional<UpdateConfig> config = std::nullopt, LayoutSource layout = current_install_layout,
                   std::string current_version = "", DownloadLimits limits = {});

  // Fetches the manifest and compares its version with ours: null when it is not newer,
  // else {rid, version, currentVersion, body, date, selfUpdate}, where `rid` names the found
  // update for the install and `selfUpdate` says whether this layout can install it (the
  // build tree and the Debian package cannot: the newer package is installed by hand). Failures: "未配置更新服务器"
  // without endpoint or key, the https and network texts, the manifest's and the version's errors, and a missing
  // platform entry (naming the key).
  std::expected<Json, std::string> check();

  // Reports {event: "Started", data: {contentLength}}, {event: "Progress", data:
  // {chunkLength}} (pieces gathered to a few reports a second) and {event: "Finished"}.
  using EventSink = std::function<void(const Json& event)>;

  // Downloads the update `rid` into a private temporary folder (0700), verifies its
  // signature and only then installs it; temporary files are removed on every path. After
  // success a restart runs the installed program (see `restart_program`). Failures:
  // kUnsupportedLayout and a folder that cannot be written (nothing downloaded),
  // "更新包签名校验失败…", a package of another version than the one offered (its bundle's
  // version, or the file name its signature records), the download's and the
  // install's texts, "没有找到要安装的更新" for an unknown rid, "更新正在安装中" while another
  // install runs. The download is held to the `DownloadLimits` ("更新包过大", "下载更新超时");
  // it ends with kDownloadCancelled when
  // `cancel` asks for it, and the found update stays for another try.
  std::expected<void, std::string> download_and_install(uint64_t rid, const EventSink& on_event);

  // Stops the download of `rid` while it runs; once the package is verified the install
  // goes on. Anything else is ignored.
  void cancel(uint64_t rid);

 private:
  struct Found {
    std::string version;
    std::string url;
    std::string signature;
  };

  const UpdateConfig& config();
  // Fetches the package into `fd` with its reports, limits and the cancel.
  std::expected<void, std::string> download_package(const std::string& url, const std::string& ca_file, int fd,
                                                    const EventSink& on_event);

  std::once_flag config_once_;
  std::optional<UpdateConfig> config_;
  LayoutSource layout_;
  std::string current_version_;
  DownloadLimits limits_;
  std::mutex mutex_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, Found> found_;
  // The rid whose download runs (0 for none), under `mutex_`.
  uint64_t downloading_ = 0;
  std::atomic<bool> cancelled_{false};
  std::mutex install_mutex_;
};

inline constexpr const char* kDownloadCancelled = "更新下载已取消";

// The program that a restart of this process starts: the installed program once an update
// has replaced ours (our own file is gone or stale by then), else our own executable.
std::filesystem::path restart_program();

}  // namespace quorin::desktop::updater
