/*
 * Reads and writes whole files through POSIX descriptors and turns failures into error texts.
 * Writers that must not expose half-written content first fill a temporary beside the target, then
 * rename it over the target or hard link it into place; both calls need the two names on one file
 * system, hence the same folder. A process that dies in between leaves the temporary behind, and
 * the cleanup functions find it by its name. The names built by the writers and the patterns in
 * is_leftover_temporary must therefore change together.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/unicode.h"

namespace quorin {
namespace {

// Call it directly after the failing call, before anything else can change errno.
std::string errno_text() { return io_error_text(errno); }

// Writes `data` to a new file beside `path` named "{path}{tag}-{pid}-{random}" and syncs it;
// on failure nothing of it is left.
std::expected<std::filesystem::path, std::string> write_unique_sibling(const std::filesystem::path& path,
                                                                       std::string_view tag, std::string_view data,
                                                                       unsigned mode) {
  // One generator per thread needs no lock; the process id and the random number together keep the
  // names of concurrent writers apart.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path tmp = path;
  tmp += fmt::format("{}-{}-{:x}", tag, ::getpid(), rng());
  // O_EXCL makes the open fail if the name exists, even as a link, instead of writing into
  // something already there. The umask still applies to `mode`.
  UniqueFd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode))};
  if (f.get() < 0) return std::unexpected(errno_text());
  auto written = write_all(f.get(), data);
  // Synced before the caller renames or links it, so that after a crash the final name does not
  // stand for content that had not reached the disk.
  if (written && ::fsync(f.get()) != 0) written = std::unexpected(errno_text());
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(written.error());
  }
  return tmp;
}

}  // namespace

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may accept fewer bytes than asked; the loop goes on with the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads until end of file without asking for a size, so it also suits descriptors that have none,
// such as pipes.
std::expected<std::string, std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// `fd` must not be the descriptor already held, since that one is closed first. Move assignment
// guards against this with its self check.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Ownership is given up before closing, so the destructor does not close the number again, even
// after a failure, when another file may already have it. With nothing held the result is EBADF.
int UniqueFd::close() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

std::string io_error_text(int errnum) {
  char buf[256];
  // This is the GNU form, which returns the message and may leave `buf` untouched, so the returned
  // pointer is what counts.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string io_error_text(const std::error_code& ec) {
  // Values in these two categories are errno numbers here, so they get the same wording as a
  // failed system call.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_text(ec.value());
  }
  return ec.message();
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return std::unexpected(errno_text());
  return read_all(f.get());
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// Writes in place: a failure midway leaves the target truncated or partly written, and readers may
// see that. Use write_file_atomic where it matters.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view data) {
  UniqueFd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.get() < 0) return std::unexpected(errno_text());
  return write_all(f.get(), data);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                   unsigned mode) {
  auto written = write_unique_sibling(path, ".tmp", data, mode);
  if (!written) return std::unexpected(written.error());
  const std::filesystem::path& tmp = *written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The text is taken before the unlink, which may change errno.
    std::string err = errno_text();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::expected<void, std::string> replace_via_temporary(const std::filesystem::path& path, std::string_view data,
                                                       std::string_view replace_prefix) {
  std::filesystem::path tmp = path;
  // The name is fixed, so a leftover from an earlier run is reused rather than piling up. Saves to
  // one path must not overlap, as they would share this file.
  tmp += ".tmp";
  {
    const UniqueFd file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (!file.valid()) return std::unexpected("创建临时文件失败: " + errno_text());
    if (auto written = write_all(file.get(), data); !written) {
      // A part of the bytes would take the space of a disk that is already full.
      ::unlink(tmp.c_str());
      return std::unexpected("写入临时文件失败: " + written.error());
    }
    // Best effort: the rename below is what keeps readers from seeing half a file.
    (void)::fsync(file.get());
  }
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  const int first_error = errno;
  std::error_code ec;
  // The link itself is examined, not its target. With a regular file at `path` the function gives
  // up: the old content stays, and the new content remains in the temporary.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(std::string(replace_prefix) + io_error_text(first_error));
  }
  // Removes an empty folder or a link, but not a folder with content; in that case the second
  // rename fails too and its error is reported.
  std::filesystem::remove(path, ec);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(std::string(replace_prefix) + errno_text());
  return {};
}

std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path, std::string_view data,
                                                       unsigned mode) {
  auto written = write_unique_sibling(path, ".new", data, mode);
  if (!written) return std::unexpected(written.error());
  const std::filesystem::path& tmp = *written;
  // Unlike rename, link fails with EEXIST when the name is taken, so check and creation are one
  // step. On success both names refer to the same file, and unlinking the temporary leaves `path`
  // intact.
  const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
  const int link_error = errno;
  ::unlink(tmp.c_str());
  if (linked) return true;
  if (link_error == EEXIST) return false;
  return std::unexpected(io_error_text(link_error));
}

// For "a.json.tmp-812-3fa" the last dash splits off the hex part "3fa" and the one before it the
// process id "812"; "a.json.tmp" then loses its tag and leaves "a.json" to compare. Uppercase hex
// is refused, as the writers format it in lowercase.
bool is_leftover_temporary(std::string_view name, std::string_view of_file) {
  const auto is_digits = [](std::string_view s, bool hex) {
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [hex](char c) { return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'); });
  };
  // "<file>.tmp", or a unique sibling's "<file><tag>-<pid>-<hex>".
  std::string_view file;
  if (name.ends_with(".tmp")) {
    file = name.substr(0, name.size() - 4);
  } else {
    const size_t last = name.rfind('-');
    // Excluding position 0 keeps `last - 1` below from wrapping around, which would restart the
    // search from the end.
    if (last == std::string_view::npos || last == 0 || !is_digits(name.substr(last + 1), true)) return false;
    const size_t pid = name.rfind('-', last - 1);
    if (pid == std::string_view::npos || !is_digits(name.substr(pid + 1, last - pid - 1), false)) return false;
    file = name.substr(0, pid);
    if (!file.ends_with(".tmp") && !file.ends_with(".new")) return false;
    file.remove_suffix(4);
  }
  // Without `of_file` there must still be a file name in front: a file called just ".tmp" is not a
  // leftover.
  return of_file.empty() ? !file.empty() : file == of_file;
}

std::vector<std::filesystem::path> remove_leftover_temporaries(const std::filesystem::path& folder,
                                                               std::string_view of_file) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  // With the error code overload a folder that cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!is_leftover_temporary(entry.path().filename().native(), of_file)) continue;
    std::error_code kind;
    // The type is read without following links, so a link or folder with a matching name stays. A
    // file that cannot be unlinked is skipped and not listed.
    if (entry.symlink_status(kind).type() == std::filesystem::file_type::regular && ::unlink(entry.path().c_str()) == 0)
      removed.push_back(entry.path());
  }
  return removed;
}

// The autostart folder is shared with other programs, whose temporaries may look alike, so there
// the search is limited to our own entry. A base folder that cannot be determined is skipped.
std::vector<std::filesystem::path> remove_own_leftover_temporaries() {
  std::vector<std::filesystem::path> removed;
  const auto add = [&](std::vector<std::filesystem::path> more) {
    removed.insert(removed.end(), more.begin(), more.end());
  };
  if (auto data = app_data_dir()) add(remove_leftover_temporaries(*data));
  if (auto config = config_home_dir()) {
    add(remove_leftover_temporaries(*config / "Quorin"));
    add(remove_leftover_temporaries(*config / "autostart", "Quorin.desktop"));
  }
  return removed;
}

// A decoded length of 0 marks an invalid sequence; stopping there also keeps the loop from
// standing still. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = unicode::decode_utf8_at(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace quorin
