#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The hotword list of hotwords.txt in the application data folder: what the editor shows and
// saves, and what the contextual recogniser encodes.
namespace quorin::transcribe::asr {

inline constexpr const char* kHotwordsFileName = "hotwords.txt";

// One hotword per line; CR LF ends a line too; lines are trimmed and empty ones dropped.
std::vector<std::string> parse_hotwords(std::string_view text);

// The hotword list of the editor; a missing file is an empty list.
std::expected<std::vector<std::string>, std::string> get_hotwords();

// Trims the entries, drops empty ones and writes the rest joined by line feeds, replacing
// the file whole (the old list stays when the write fails).
std::expected<void, std::string> save_hotwords(const std::vector<std::string>& hotwords);

}  // namespace quorin::transcribe::asr
