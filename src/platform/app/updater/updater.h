#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/app/updater/update_config.h"
#include "platform/app/updater/update_layout.h"

namespace quorin::platform::updater {

// The update facility behind "plugin:updater|check" and "plugin:updater|download_and_install".
// Both block on the network and the disk: call them on the blocking pool. Any thread; one
// lock guards the found updates, and one install runs at a time.
class Updater {
 public:
  using LayoutSource = std::function<InstallLayout()>;
  // Without `config` the settings of this build and environment are read at the first use,
  // so that their Warn lines come after the start banner.
  explicit Updater(std::optional<UpdateConfig> config = std::nullopt, LayoutSource layout = current_install_layout,
                   std::string current_version = "");

  // Fetches the manifest and compares its version with ours: null when it is not newer,
  // else {rid, version, currentVersion, body, date}, where `rid` names the found update for
  // the install. Failures: "未配置更新服务器" without endpoint or key, the https and
  // network texts, the manifest's and the version's errors, and a missing platform entry
  // (naming the key).
  std::expected<Json, std::string> check();

  // Reports {event: "Started", data: {contentLength}}, {event: "Progress", data:
  // {chunkLength}} (pieces gathered to a few reports a second) and {event: "Finished"}.
  using EventSink = std::function<void(const Json& event)>;

  // Downloads the update `rid` into a private temporary folder (0700), verifies its
  // signature and only then installs it; temporary files are removed on every path. After
  // success a restart runs the installed program (see `restart_program`). Failures:
  // kUnsupportedLayout (nothing downloaded), "更新包签名校验失败…", the download's and the
  // install's texts, "没有找到要安装的更新" for an unknown rid, "更新正在安装中" while another
  // install runs.
  std::expected<void, std::string> download_and_install(uint64_t rid, const EventSink& on_event);

 private:
  struct Found {
    std::string version;
    std::string url;
    std::string signature;
  };

  const UpdateConfig& config();

  std::once_flag config_once_;
  std::optional<UpdateConfig> config_;
  LayoutSource layout_;
  std::string current_version_;
  std::mutex mutex_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, Found> found_;
  std::mutex install_mutex_;
};

// The program that a restart of this process starts: the installed program once an update
// has replaced ours (our own file is gone or stale by then), else our own executable.
std::filesystem::path restart_program();

}  // namespace quorin::platform::updater
