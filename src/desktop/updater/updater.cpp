/*
 * Finds a newer release, downloads it, verifies it and installs it over the running copy. check
 * stores what it found under a number, and download_and_install takes that number back, so the
 * address and signature stay on this side. The package lives in one nameless temporary file whose
 * descriptor passes from download to verification to installer, in that order. install_mutex_
 * admits one installation at a time, while mutex_ guards the stored finds and the download state
 * and is held only briefly, so that cancel can get in during a transfer. A finished install leaves
 * its program path for restart_program.
 */
#include "desktop/updater/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "build_config.h"
#include "common/files.h"
#include "common/log.h"
#include "desktop/updater/update_download.h"
#include "desktop/updater/update_install.h"
#include "desktop/updater/update_manifest.h"
#include "desktop/updater/update_signature.h"
#include "desktop/updater/update_version.h"

namespace quorin::desktop::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorin_lib::platform::app::updater";
constexpr size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::chrono::seconds kManifestTimeLimit{30};
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Shared by the whole process, since restart_program is a free function without an Updater at
// hand.
std::mutex restart_mutex;
std::optional<fs::path> installed_program;

// A folder of our own under the temporary directory, removed with everything in it.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::string> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string name = (base / "quorin-update-XXXXXX").string();
    // mkdtemp makes it 0700.
    if (!::mkdtemp(name.data())) return std::unexpected("创建临时目录失败: " + io_error_text(errno));
    return PrivateFolder(fs::path(name));
  }
  // The moved-from object is left with an empty path, which its destructor skips; otherwise the
  // folder would be deleted while the new owner still uses it.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) logging::warn(kTarget, "清理临时目录失败: " + io_error_text(ec));
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// A file without a name in `folder`, so that nothing can open the package by name between
// its verification and its install.
std::expected<int, std::string> anonymous_file(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These are the errors open gives where the kernel or the file system does not support
  // O_TMPFILE. Any other error is reported as it is.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    const fs::path named = folder / "package";
    fd = ::open(named.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    // The name is removed at once while the descriptor keeps the file alive. Until then the 0700
    // folder keeps other users out.
    if (fd >= 0) ::unlink(named.c_str());
  }
  if (fd < 0) return std::unexpected("创建临时文件失败: " + io_error_text(errno));
  return fd;
}

Json started_event(std::optional<uint64_t> length) {
  return Json{{"event", "Started"}, {"data", Json{{"contentLength", length ? Json(*length) : Json(nullptr)}}}};
}

Json progress_event(uint64_t chunk) { return Json{{"event", "Progress"}, {"data", Json{{"chunkLength", chunk}}}}; }

}  // namespace

std::chrono::seconds DownloadLimits::time_limit(std::optional<uint64_t> length) const {
  // With 10,000,000 bytes and a slowest rate of 100,000 per second this is the base plus 100
  // seconds. An unknown length is taken as the largest allowed, and a rate of 0 counts as 1 to
  // avoid dividing by zero.
  return time_base + std::chrono::seconds(length.value_or(max_bytes) / std::max<uint64_t>(slowest_bytes_per_second, 1));
}

Updater::Updater(std::optional<UpdateConfig> config, LayoutSource layout, std::string current_version,
                 DownloadLimits limits)
    : config_(std::move(config)),
      layout_(std::move(layout)),
      current_version_(current_version.empty() ? build::kVersion : std::move(current_version)),
      limits_(limits) {}

const UpdateConfig& Updater::config() {
  // Loaded at first use unless the constructor was given one. Threads that arrive together wait
  // for the one loading, and later calls return the same object.
  std::call_once(config_once_, [this] {
    if (!config_) config_ = load_update_config();
  });
  return *config_;
}

std::expected<Json, std::string> Updater::check() {
  const UpdateConfig& settings = config();
  if (!settings.configured()) return std::unexpected("未配置更新服务器");
  auto current = parse_semantic_version(current_version_);
  if (!current) return std::unexpected(current.error());
  auto text = https_get_text(settings.endpoint, settings.ca_file, kMaxManifestBytes, kManifestTimeLimit);
  if (!text) return std::unexpected(text.error());
  auto manifest = parse_update_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  // An equal or older version answers null, which means no update and is not an error.
  if (compare_versions(manifest->version, *current) <= 0) return Json(nullptr);

  const InstallLayout layout = layout_();
  // An unsupported layout gets the tarball key, so a new version is still announced, with
  // selfUpdate false in the answer.
  const std::string key = platform_key(layout);
  auto package = platform_package(*manifest, key);
  if (!package) return std::unexpected(package.error());
  uint64_t rid = 0;
  {
    // Each successful check gets a number of its own, so a later check does not replace an earlier
    // find.
    std::lock_guard lock(mutex_);
    rid = next_rid_++;
    found_[rid] = Found{manifest->version_text, package->url, package->signature};
  }
  logging::info(kTarget, fmt::format("发现新版本 {}（当前 {}）", manifest->version_text, current_version_));
  return Json{{"rid", rid},
              {"version", manifest->version_text},
              {"currentVersion", current_version_},
              {"body", manifest->notes},
              {"date", manifest->pub_date.empty() ? Json(nullptr) : Json(manifest->pub_date)},
              {"selfUpdate", layout.kind != InstallKind::Unsupported}};
}

std::expected<void, std::string> Updater::download_and_install(uint64_t rid, const EventSink& on_event) {
  // A second call is refused at once instead of waiting and then installing again.
  std::unique_lock installing(install_mutex_, std::try_to_lock);
  if (!installing.owns_lock()) return std::unexpected("更新正在安装中");
  Found found;
  {
    std::lock_guard lock(mutex_);
    auto it = found_.find(rid);
    if (it == found_.end()) return std::unexpected("没有找到要安装的更新");
    // Copied so that the lock is not held through the download.
    found = it->second;
  }
  const InstallLayout layout = layout_();
  if (layout.kind == InstallKind::Unsupported) return std::unexpected(kUnsupportedLayout);
  if (auto writable = probe_install_folder(layout.target.parent_path()); !writable) {
    logging::error(kTarget, writable.error());
    return std::unexpected(writable.error());
  }
  const UpdateConfig& settings = config();
  // Parsed before the download so that an unusable key is reported without fetching anything.
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());

  auto folder = PrivateFolder::create();
  if (!folder) return std::unexpected(folder.error());
  auto opened = anonymous_file(folder->path());
  if (!opened) return std::unexpected(opened.error());
  // Declared after the folder and therefore destroyed before it, so the descriptor is released
  // before the folder is removed.
  const UniqueFd file(*opened);
  const int fd = file.get();

  logging::info(kTarget, fmt::format("开始下载更新 {}: {}", found.version, found.url));
  {
    // Both are set under the lock that cancel takes, so a stop meant for an earlier download
    // cannot carry over into this one.
    std::lock_guard lock(mutex_);
    downloading_ = rid;
    cancelled_ = false;
  }
  auto downloaded = download_package(found.url, settings.ca_file, fd, on_event);
  {
    // From here on cancel has no effect: verification and installation run to their end.
    std::lock_guard lock(mutex_);
    downloading_ = 0;
  }
  if (!downloaded) {
    // A stop asked for by the user is logged as information, yet the caller still gets it as an
    // error.
    if (downloaded.error() == kDownloadCancelled)
      logging::info(kTarget, "下载更新已按用户的要求停止");
    else
      logging::error(kTarget, "下载更新失败: " + downloaded.error());
    return std::unexpected(downloaded.error());
  }
  on_event(Json{{"event", "Finished"}});

  // A signature says nothing of which release it belongs to: the installers check the
  // version recorded inside the signed bytes against the offered one.
  if (auto verified = verify_minisign(*key, found.signature, fd); !verified) {
    logging::error(kTarget, verified.error());
    return std::unexpected(verified.error());
  }
  logging::info(kTarget, "更新包签名校验通过，开始安装");
  auto installed = layout.kind == InstallKind::AppImage ? install_appimage(layout.target, fd, found.version)
                                                        : install_tarball(layout.target, fd, found.version);
  if (!installed) {
    logging::error(kTarget, "安装更新失败: " + installed.error());
    return std::unexpected(installed.error());
  }
  {
    // Recorded only after the installer has succeeded, so a failed update leaves the restart
    // target as it was.
    std::lock_guard lock(restart_mutex);
    installed_program = layout.program();
  }
  {
    std::lock_guard lock(mutex_);
    // Only a success removes the find; after a failure or a stop the same number can be tried
    // again.
    found_.erase(rid);
  }
  logging::info(kTarget, fmt::format("更新 {} 已安装到 {}", found.version, layout.target.string()));
  return {};
}

void Updater::cancel(uint64_t rid) {
  std::lock_guard lock(mutex_);
  // Zero means that nothing is downloading, so it must not match as a number. The flag only asks
  // for the stop; the transfer notices it through the callback in download_package.
  if (rid != 0 && downloading_ == rid) cancelled_ = true;
}

std::expected<void, std::string> Updater::download_package(const std::string& url, const std::string& ca_file, int fd,
                                                           const EventSink& on_event) {
  uint64_t reported = 0;
  // The length is not known before the response head arrives, so the request starts with the
  // limits for the largest package.
  const HttpsGet request{
      url, ca_file, {.max_body_bytes = limits_.max_bytes, .deadline = limits_.time_limit(std::nullopt)}, [this] {
        return cancelled_.load();
      }};
  const platform::http::FileTarget target{
      .open = [&](const platform::http::Head& head, platform::http::Limits& limits) -> std::expected<int, std::string> {
        // A declared length tightens both limits: with a maximum of 500 and a length of 80, the
        // body may have 80 bytes. Without one the starting limits stay.
        if (head.content_length) {
          limits.max_body_bytes = std::min(*head.content_length, limits_.max_bytes);
          limits.deadline = limits_.time_limit(head.content_length);
        }
        on_event(started_event(head.content_length));
        return fd;
      },
      // Reports what arrived since the last report, also when the transfer pauses, so that
      // the bar stands where the download does.
      .on_progress =
          [&](uint64_t written) {
            // The transfer gives a running total while the event carries a difference: totals of
            // 100 and then 250 are sent as 100 and 150.
            on_event(progress_event(written - reported));
            reported = written;
          },
      .progress_interval = kProgressInterval};
  auto done = https_get_file(request, target);
  if (done) return {};
  switch (done.error().kind) {
    // download_and_install recognises a stop by comparing with this very text, so both places must
    // use the same constant.
    case platform::http::Failure::Kind::Cancelled: return std::unexpected(kDownloadCancelled);
    case platform::http::Failure::Kind::TooLarge: return std::unexpected("更新包过大");
    case platform::http::Failure::Kind::TimedOut: return std::unexpected("下载更新超时");
    case platform::http::Failure::Kind::WriteFailed:
      return std::unexpected("写入更新包失败: " + done.error().description);
    default: return std::unexpected(failure_text(url, done.error()));
  }
}

fs::path restart_program() {
  std::lock_guard lock(restart_mutex);
  // Before any install this names the running program itself, so a plain restart works as well.
  return installed_program.value_or("/proc/self/exe");
}

}  // namespace quorin::desktop::updater
