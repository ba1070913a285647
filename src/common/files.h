#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorin {

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now so that a failing close is reported; 0 or the errno.
  int close();

 private:
  int fd_ = -1;
};

// An operating-system error as the program writes causes: "No such file or directory (os error 2)".
std::string io_error_text(int errnum);
std::string io_error_text(const std::error_code& ec);

// Whether anything stands at the path (a dangling link does not; an unreadable folder
// on the way counts as nothing there).
bool file_exists(const std::filesystem::path& path);

// The whole file as bytes.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Everything left to read from an open file descriptor, and all bytes written to one; for
// callers that report opening and reading (or writing) apart.
std::expected<std::string, std::string> read_all(int fd);
std::expected<void, std::string> write_all(int fd, std::string_view data);

// The whole file, which must be valid UTF-8 ("stream did not contain valid UTF-8" otherwise).
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Creates or truncates the file and writes all bytes.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view data);

// Writes a temporary file beside the target, flushes it and renames it over the target,
// so readers see either the old or the new content. `mode` is the new file's permission.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                   unsigned mode = 0644);

// Writes `<path>.tmp` (replacing a leftover one; removed again when it cannot be written in
// full), flushes it as far as the system allows and renames it over `path`. Something other than a file standing at
// `path` (an empty folder) is removed and the rename tried once more; a file there is never deleted first, since rename
// replaces it atomically and deleting it would leave the data only in the temporary file. Failures read
// "创建临时文件失败: …", "写入临时文件失败: …" or `replace_prefix` + cause.
std::expected<void, std::string> replace_via_temporary(const std::filesystem::path& path, std::string_view data,
                                                       std::string_view replace_prefix);

// Creates `path` holding `data` unless something already stands there, and answers whether
// it did. The bytes go to a temporary file beside it first, which is then linked into place:
// the file is either absent or complete, and an existing one is never replaced.
std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path, std::string_view data,
                                                       unsigned mode = 0644);

// Whether `name` is a temporary that a writer above leaves beside a file when a save is cut
// short (killed, the machine stopped): "<file>.tmp", "<file>.tmp-<pid>-<hex>" or
// "<file>.new-<pid>-<hex>"; with `of_file`, only one of the file named so.
bool is_leftover_temporary(std::string_view name, std::string_view of_file = {});

// Removes the regular files directly in `folder` (not below it) that are such leftovers, of
// `of_file` only when given. Answers the paths removed; a folder that is missing has none.
std::vector<std::filesystem::path> remove_leftover_temporaries(const std::filesystem::path& folder,
                                                               std::string_view of_file = {});

// The same beside the program's own files: in the application data folder, in
// $XDG_CONFIG_HOME/Quorin and, of Quorin.desktop only, in the autostart folder. Call it at
// start while holding the single-instance lock, when no save of ours is under way.
std::vector<std::filesystem::path> remove_own_leftover_temporaries();

bool is_valid_utf8(std::string_view text);

}  // namespace quorin
