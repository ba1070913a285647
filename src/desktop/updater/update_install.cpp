/*
 * Replaces the installed program by a downloaded package, given as an open descriptor: a single
 * AppImage file, or a gzipped tar holding one folder. Both installers build the new version next
 * to the old one, so the last step is a rename under one parent folder, and refuse a package whose
 * recorded version differs from the offered one. Until that rename the installation is untouched,
 * and Staged clears what was built when a step fails. A folder sync follows the swap; its failure
 * is only logged, as the new version is in place by then.
 */
#include "desktop/updater/update_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "desktop/updater/update_layout.h"
#include "desktop/updater/update_version.h"

namespace quorin::desktop::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorin_lib::platform::app::updater";
constexpr size_t kCopyPiece = 64 * 1024;
// The version record with room for any version a manifest would offer.
constexpr off_t kAppImageRecordRoom = 256;

// Removes a staged file or folder unless the install took it over.
class Staged {
 public:
  // Takes charge of the path at once, so construct it right after the file or folder has been
  // created; an early return then cleans up.
  explicit Staged(fs::path path) : path_(std::move(path)) {}
  ~Staged() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) logging::warn(kTarget, fmt::format("清理更新暂存文件失败: {}: {}", path_.string(), io_error_text(ec)));
  }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

std::expected<void, std::string> sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing a file covers its content; the rename that gave it its name is durable only once the
  // folder is synced too.
  if (!fd.valid() || ::fsync(fd.get()) != 0) return std::unexpected(io_error_text(errno));
  return {};
}

std::expected<void, std::string> copy_from_start(int from, int to) {
  std::vector<char> piece(kCopyPiece);
  for (off_t offset = 0;;) {
    // Reads by offset, so it does not matter where earlier readers left the descriptor's position.
    // A short read moves the offset by what came: 150000 bytes go as 65536, 65536 and 18928 when
    // the reads are full, then 0 ends the loop.
    const ssize_t n = ::pread(from, piece.data(), piece.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("读取更新包失败: " + io_error_text(errno));
    }
    if (n == 0) return {};
    if (auto written = write_all(to, std::string_view(piece.data(), static_cast<size_t>(n))); !written)
      return std::unexpected("写入新版本失败: " + written.error());
    offset += n;
  }
}

// A path inside the package: relative, without "." or ".." steps that leave it.
bool is_contained(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Any ".." step is refused, also one that stays inside: "a/../b" fails, "./a" and "a..b" pass.
  for (const auto& part : fs::path(path))
    if (part == "..") return false;
  return true;
}

struct ArchiveReader {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "未知错误";
}

// Extracts every entry below `into`, which exists and is empty.
std::expected<void, std::string> unpack(int package_fd, const fs::path& into) {
  const auto failed = [](const std::string& cause) { return std::unexpected("解压更新包失败: " + cause); };
  // libarchive reads from the descriptor's current position, so it must be put back to the start.
  if (::lseek(package_fd, 0, SEEK_SET) != 0) return failed(io_error_text(errno));
  std::unique_ptr<archive, ArchiveReader> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriter> out(archive_write_disk_new());
  if (!in || !out) return failed("无法创建解压器");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Every path is made absolute below `into`, so the absolute-path refusal is done on the
  // package's own names before that; the library refuses ".." and writing through links.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_fd(in.get(), package_fd, kCopyPiece) != ARCHIVE_OK) return failed(archive_text(in.get()));

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return failed(archive_text(in.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    // Must come before the join with `into`: joining an absolute path with `/` drops the left
    // side, so "/etc/x" would stay "/etc/x".
    if (!is_contained(name)) return failed("不允许的路径 " + name);
    const auto type = archive_entry_filetype(entry);
    const char* link = archive_entry_hardlink(entry);
    if (link) {
      if (!is_contained(link)) return failed("不允许的链接 " + name);
      // A hard link names another file of the package, which now lies below `into`, so its target
      // needs the same prefix.
      archive_entry_copy_hardlink(entry, (into / link).c_str());
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return failed("不支持的条目类型 " + name);
    }
    archive_entry_copy_pathname(entry, (into / name).c_str());
    // Plain permission bits only: no set-id or sticky bits from a package.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return failed(archive_text(out.get()));
    if (archive_entry_size(entry) > 0 && !link) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int b = archive_read_data_block(in.get(), &block, &size, &offset);
        if (b == ARCHIVE_EOF) break;
        if (b != ARCHIVE_OK) return failed(archive_text(in.get()));
        // The offset places the block, since a sparse file's blocks come with gaps between them.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return failed(archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return failed(archive_text(out.get()));
  }
  // Closed here and not left to the deleter, because libarchive sets folder times and permissions
  // at the close and an error there has to stop the install.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return failed(archive_text(out.get()));
  return {};
}

// The one top-level folder of the unpacked package.
std::expected<fs::path, std::string> bundle_in(const fs::path& unpacked) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(unpacked, ec)) entries.push_back(e.path());
  if (ec) return std::unexpected("读取解压目录失败: " + io_error_text(ec));
  struct stat st;
  // The count is tested first, so entries[0] exists. lstat does not follow links: a symlink in
  // place of the folder, bin/quorin or the marker is refused.
  if (entries.size() != 1 || ::lstat(entries[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("更新包应只含一个顶层目录");
  const fs::path& bundle = entries[0];
  if (::lstat((bundle / "bin" / "quorin").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return std::unexpected("更新包缺少可执行的 bin/quorin");
  if (::lstat((bundle / kBundleMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("更新包缺少标记文件 {}", kBundleMarker));
  return bundle;
}

// The version a package records inside its signed bytes against the one the manifest
// offered, so that a genuinely signed older release cannot be passed off as newer.
std::expected<void, std::string> check_recorded_version(std::string_view own, std::string_view offered_version) {
  auto parsed = parse_semantic_version(own);
  if (own.empty() || !parsed) return std::unexpected("更新包中没有记录版本号");
  auto offered = parse_semantic_version(offered_version);
  // Any difference is refused, not just an older package: with 1.4.0 offered, both 1.3.9 and 1.5.0
  // fail.
  if (!offered || compare_versions(*parsed, *offered) != 0)
    return std::unexpected(fmt::format("更新包的版本 {} 与更新清单的版本 {} 不符", own, offered_version));
  return {};
}

// The version the bundle's marker records: its first line.
std::expected<void, std::string> check_bundle_version(const fs::path& bundle, std::string_view offered_version) {
  auto marker = read_file(bundle / kBundleMarker);
  if (!marker) return std::unexpected("读取更新包标记文件失败: " + marker.error());
  std::string_view own = *marker;
  // Without a line end, find gives npos and the whole text is taken. A first line of 1.4.0 ended
  // by CR LF loses the CR below.
  own = own.substr(0, own.find('\n'));
  if (own.ends_with('\r')) own.remove_suffix(1);
  return check_recorded_version(own, offered_version);
}

// The version an AppImage records: its last line, after the image (which mounts as before,
// since the image's file system ends where its own size says).
std::expected<void, std::string> check_appimage_version(int package_fd, std::string_view offered_version) {
  struct stat st;
  if (::fstat(package_fd, &st) != 0) return std::unexpected("读取更新包失败: " + io_error_text(errno));
  std::string tail(static_cast<size_t>(std::min<off_t>(st.st_size, kAppImageRecordRoom)), '\0');
  // A file of 10000000 bytes is read from 9999744 on; one shorter than 256 bytes is read whole,
  // from 0.
  const off_t from = st.st_size - static_cast<off_t>(tail.size());
  for (size_t got = 0; got < tail.size();) {
    const ssize_t n = ::pread(package_fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that the file is shorter than fstat said; errno says nothing then, so EIO
    // stands in.
    if (n <= 0) return std::unexpected("读取更新包失败: " + io_error_text(n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  std::string_view own;
  if (std::string_view line = tail; line.ends_with('\n')) {
    line.remove_suffix(1);
    const size_t start = line.rfind('\n');
    // The record must be a complete line: ended by a newline and with another one before it inside
    // the 256 bytes. Otherwise `own` stays empty and the check below refuses the package. `own`
    // points into `tail`.
    if (start != std::string_view::npos && line.substr(start + 1).starts_with(kAppImageVersionTag))
      own = line.substr(start + 1 + kAppImageVersionTag.size());
  }
  return check_recorded_version(own, offered_version);
}

// Puts `fresh` in the place of `root`; `fresh` then names the old tree.
std::expected<void, std::string> swap_trees(const fs::path& fresh, const fs::path& root, const fs::path& spare) {
  // The exchange is one step, so `root` names a whole tree at each moment.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int exchange_error = errno;
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != EOPNOTSUPP)
    return std::unexpected("替换安装目录失败: " + io_error_text(exchange_error));
  // No exchange on this file system: two renames, undoing the first if the second fails.
  if (::rename(root.c_str(), spare.c_str()) != 0) return std::unexpected("替换安装目录失败: " + io_error_text(errno));
  // Between these two renames nothing has the name `root`.
  if (::rename(fresh.c_str(), root.c_str()) != 0) {
    // Kept because the undo may overwrite errno.
    const int move_error = errno;
    if (::rename(spare.c_str(), root.c_str()) != 0)
      logging::error(kTarget, fmt::format("恢复原安装目录失败: {} 仍在 {}", root.string(), spare.string()));
    return std::unexpected("替换安装目录失败: " + io_error_text(move_error));
  }
  // Brings the old tree to where the exchange would have left it, so the caller needs no second
  // case.
  if (::rename(spare.c_str(), fresh.c_str()) != 0)
    return std::unexpected("整理旧安装目录失败: " + io_error_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> probe_install_folder(const fs::path& folder) {
  // Write permission alone says too little (a read-only mount, root's override): try it.
  std::string name = (folder / ".quorin-update-XXXXXX").string();
  // Both installers start with a temporary entry in the parent folder of what they replace, so
  // creating one and removing it again tries the same right.
  if (!::mkdtemp(name.data()) || ::rmdir(name.c_str()) != 0)
    return std::unexpected(
        fmt::format("安装目录 {} 不可写入，无法自动更新: {}", folder.string(), io_error_text(errno)));
  return {};
}

std::expected<void, std::string> install_appimage(const fs::path& appimage, int package_fd,
                                                  std::string_view offered_version) {
  if (auto same = check_appimage_version(package_fd, offered_version); !same) return std::unexpected(same.error());
  struct stat old;
  if (::stat(appimage.c_str(), &old) != 0) return std::unexpected("读取当前程序失败: " + io_error_text(errno));
  // The same folder, since rename cannot cross file systems; "quorin.AppImage" gives
  // ".quorin.AppImage.update-" and six characters from mkostemp.
  std::string name = (appimage.parent_path() / ("." + appimage.filename().string() + ".update-XXXXXX")).string();
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected("创建新版本文件失败: " + io_error_text(errno));
  Staged staged{fs::path(name)};
  if (auto copied = copy_from_start(package_fd, fd.get()); !copied) return std::unexpected(copied.error());
  // mkostemp makes the file 0600, so the old file's mode is carried over to keep it executable,
  // less the set-id bits: 04755 becomes 0755. The content is synced before the rename, or a crash
  // could leave the program's name on an incomplete file.
  if (::fchmod(fd.get(), old.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0 || ::fsync(fd.get()) != 0)
    return std::unexpected("写入新版本失败: " + io_error_text(errno));
  if (int rc = fd.close(); rc != 0) return std::unexpected("写入新版本失败: " + io_error_text(rc));
  if (::rename(name.c_str(), appimage.c_str()) != 0)
    return std::unexpected("替换当前程序失败: " + io_error_text(errno));
  staged.release();
  if (auto synced = sync_folder(appimage.parent_path()); !synced)
    logging::warn(kTarget, "同步安装目录失败: " + synced.error());
  return {};
}

std::expected<void, std::string> install_tarball(const fs::path& root, int package_fd,
                                                 std::string_view offered_version) {
  std::string stage_name = (root.parent_path() / ".quorin-update-XXXXXX").string();
  if (!::mkdtemp(stage_name.data())) return std::unexpected("创建更新暂存目录失败: " + io_error_text(errno));
  const fs::path stage(stage_name);
  Staged staged{stage};
  // A folder of its own for the package, because bundle_in accepts a single entry there and the
  // stage also has to take "previous".
  const fs::path unpacked = stage / "unpacked";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return std::unexpected("创建更新暂存目录失败: " + io_error_text(errno));
  if (auto done = unpack(package_fd, unpacked); !done) return std::unexpected(done.error());
  auto bundle = bundle_in(unpacked);
  if (!bundle) return std::unexpected(bundle.error());
  if (auto same = check_bundle_version(*bundle, offered_version); !same) return std::unexpected(same.error());
  if (auto swapped = swap_trees(*bundle, root, stage / "previous"); !swapped) return std::unexpected(swapped.error());
  if (auto synced = sync_folder(root.parent_path()); !synced)
    logging::warn(kTarget, "同步安装目录失败: " + synced.error());
  // `staged` now holds the old tree and removes it.
  return {};
}

}  // namespace quorin::desktop::updater
