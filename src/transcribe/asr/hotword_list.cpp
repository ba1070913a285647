/*
 * Reads and writes the hotword text file, one entry per line. Loading and saving share the same
 * trimming step, so blank entries are dropped in both directions. Reading keeps three outcomes
 * apart: a failure, no file, and a list that may be empty; the editor's getter then folds the
 * missing file into an empty list.
 */
#include "transcribe/asr/hotword_list.h"

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/unicode.h"

namespace quorin::transcribe::asr {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::hotword_command";

void push_trimmed(std::vector<std::string>& out, std::string_view entry) {
  const std::string_view trimmed = unicode::trim(entry);
  if (!trimmed.empty()) out.emplace_back(trimmed);
}

// One hotword per line; CR LF ends a line too.
std::vector<std::string> parse_hotwords(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    // Without a further line feed, end is npos and substr takes all the remaining text as the last
    // line.
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    push_trimmed(out, line);
    // Stops after an unterminated last line; otherwise npos + 1 would wrap to 0 and the loop would
    // never advance.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::expected<std::optional<std::vector<std::string>>, std::string> read_hotwords_file(
    const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload returns false on an error instead of throwing, so a path that cannot
  // be examined also counts as missing.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("读取热词文件失败: {}", text.error()));
  return parse_hotwords(*text);
}

std::expected<std::vector<std::string>, std::string> get_hotwords() {
  auto path = app_data_path(kHotwordsFileName);
  if (!path) return std::unexpected(path.error());
  auto hotwords = read_hotwords_file(*path);
  if (!hotwords) return std::unexpected(hotwords.error());
  // The outer level has been checked for failure; this tests the inner optional, which is empty
  // when there is no file.
  if (!*hotwords) {
    logging::debug(kTarget, "热词文件不存在，返回空列表");
    return std::vector<std::string>{};
  }
  logging::debug(kTarget, fmt::format("加载热词列表，共 {} 个热词", (*hotwords)->size()));
  return std::move(**hotwords);
}

std::expected<void, std::string> save_hotwords(const std::vector<std::string>& hotwords) {
  auto path = app_data_path(kHotwordsFileName);
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> cleaned;
  for (const auto& entry : hotwords) push_trimmed(cleaned, entry);
  // Through a temporary file: a save that fails part-way (a full disk) keeps the old list.
  if (auto written = replace_via_temporary(*path, fmt::format("{}", fmt::join(cleaned, "\n")), ""); !written) {
    return std::unexpected(fmt::format("保存热词文件失败: {}", written.error()));
  }
  logging::debug(kTarget, fmt::format("保存热词列表成功，共 {} 个热词", cleaned.size()));
  return {};
}

}  // namespace quorin::transcribe::asr
