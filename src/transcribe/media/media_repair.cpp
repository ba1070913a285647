/*
 * Last decoding route: runs the installed `ffmpeg` program to rewrite a file as a 16 kHz mono WAV,
 * then decodes that copy. The copy is named after the input's stem and lives in a private
 * temporary folder, whose owner must outlive the decoding because its destructor deletes both.
 * Failures up to the finished conversion are logged with their own reason, while the caller gets
 * the first route's error with a suffix.
 */
#include "transcribe/media/media_repair.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/media/media_source.h"
#include "platform/system/process_run.h"

namespace quorin::transcribe::media {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::file_transcribe_engine";
constexpr const char* kProgram = "ffmpeg";
// Room for the suffix within a file name of at most 255 bytes.
constexpr size_t kMaxStemBytes = 200;

// A folder only this process can use, removed with everything in it when the owner goes.
class PrivateTempDir {
 public:
  // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name afterwards. It
  // creates the folder with access for the current user only.
  static std::expected<PrivateTempDir, std::string> create() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(io_error_text(ec));
    std::string pattern = (base / "quorin-repair-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(io_error_text(errno));
    return PrivateTempDir(pattern);
  }
  // The exchange empties the source. A plain move of the optional would leave it engaged, and the
  // moved-from object's destructor would then still try to remove a path.
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir() {
    if (!path_) return;
    std::error_code ignored;
    std::filesystem::remove_all(*path_, ignored);
  }
  const std::filesystem::path& path() const { return *path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> path_;
};

}  // namespace

// "/a/talk.v2.mp4" gives "talk.v2", and ".wav" stays ".wav" because a leading dot starts no
// extension. "/" leaves an empty name and gives "audio", as do over-long or non-UTF-8 names.
std::string repair_stem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "audio";
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (name.empty() || name.size() > kMaxStemBytes || !is_valid_utf8(name)) return "audio";
  return std::string(name);
}

// Order matters to ffmpeg: options before "-i" apply to the input, those after it to the output.
// The rate equals kTargetRate, so the decoded copy needs no further resampling.
std::vector<std::string> ffmpeg_repair_args(const std::filesystem::path& input, const std::filesystem::path& output) {
  // The same limits as the first route: a plain file, read by one of the accepted
  // demuxers only, so a playlist or concat list names nothing else to read. "file:" keeps a
  // name from being taken for a protocol or an option.
  return {"-hide_banner",
          "-y",
          "-protocol_whitelist",
          platform::media::kProtocolWhitelist,
          "-format_whitelist",
          platform::media::kDemuxerWhitelist,
          "-i",
          "file:" + input.string(),
          "-c:a",
          "pcm_s16le",
          "-ar",
          "16000",
          "-ac",
          "1",
          "file:" + output.string()};
}

DecodeResult repair_with_ffmpeg(const std::string& path, const DecodeError& first_error, const DecodeGuard& guard) {
  auto failed = [&](const std::string& why) -> DecodeResult {
    logging::warn(kTarget, "[解码] ffmpeg 修复失败: " + why);
    return std::unexpected(DecodeError::other(first_error.to_string() + " (系统工具修复也失败)"));
  };

  if (guard.cancelled()) return std::unexpected(DecodeError::cancelled());
  // Only whether the program could be run counts here; its exit status is not looked at.
  if (!platform::system::run_and_capture(kProgram, {"-version"})) return failed("系统未安装 ffmpeg，无法自动修复文件");

  auto folder = PrivateTempDir::create();
  if (!folder) return failed("创建临时目录失败: " + folder.error());
  const std::filesystem::path output = folder->path() / (repair_stem(path) + "_repaired.wav");
  std::error_code ec;
  const std::filesystem::path input = std::filesystem::absolute(path, ec);
  if (ec) return failed("执行 ffmpeg 失败: " + io_error_text(ec));
  logging::debug(kTarget, fmt::format("[ffmpeg] 修复文件: {} -> {}", input.string(), output.string()));

  auto run = platform::system::run_and_capture(kProgram, ffmpeg_repair_args(input, output));
  if (!run) return failed("执行 ffmpeg 失败: " + run.error());
  if (!run->success) return failed("ffmpeg 转换失败: " + unicode::encode(unicode::decode(run->stderr_text)));
  struct stat st;
  // A successful exit alone is not enough: the output must exist before it is decoded.
  if (::stat(output.c_str(), &st) != 0) return failed("ffmpeg 输出文件不存在");

  logging::debug(kTarget, "[ffmpeg] 修复完成");
  logging::debug(kTarget, "[解码] ffmpeg 修复成功，重新解码...");
  DecodeResult decoded = decode_media_packets(output.string(), guard);
  // Cancelled passes through unchanged, since wrapping it as Other would turn a cancel into error
  // 4001.
  if (!decoded && decoded.error().kind == DecodeError::Kind::Cancelled) return decoded;
  if (!decoded) return std::unexpected(DecodeError::other("ffmpeg 修复后仍无法解码: " + decoded.error().to_string()));
  return decoded;
}

}  // namespace quorin::transcribe::media
