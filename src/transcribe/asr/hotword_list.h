#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The hotword list of hotwords.txt in the application data folder: what the editor shows and
// saves, and what the contextual recogniser encodes.
namespace quorin::transcribe::asr {

inline constexpr const char* kHotwordsFileName = "hotwords.txt";

// The hotwords in the file at `path`, one per line (CR LF ends a line too), trimmed, empty
// lines dropped; std::nullopt when there is no such file. A failed read is
// "读取热词文件失败: <reason>". Each caller says in its own log what it makes of the outcome.
std::expected<std::optional<std::vector<std::string>>, std::string> read_hotwords_file(
    const std::filesystem::path& path);

// The hotword list of the editor; a missing file is an empty list.
std::expected<std::vector<std::string>, std::string> get_hotwords();

// Trims the entries, drops empty ones and writes the rest joined by line feeds, replacing
// the file whole (the old list stays when the write fails).
std::expected<void, std::string> save_hotwords(const std::vector<std::string>& hotwords);

}  // namespace quorin::transcribe::asr
