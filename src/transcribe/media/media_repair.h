#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/media/media_decoder.h"

namespace quorin::transcribe::media {

// The last route: an installed `ffmpeg` converts the file into 16 kHz mono 16-bit WAV in a
// private temporary folder, which the first route then decodes; the folder is removed
// whatever the outcome. ffmpeg reads only the named plain file, through the demuxers of the
// first route. When it cannot run or convert, the error is `first_error`'s text followed by
// " (系统工具修复也失败)".
DecodeResult repair_with_ffmpeg(const std::string& path, const DecodeError& first_error, const DecodeGuard& guard);

// The file name without its last extension; "audio" when there is none, when it is not
// valid UTF-8 or when it is too long to name a file beside its suffix.
std::string repair_stem(std::string_view path);

// ffmpeg's arguments for converting `input` (absolute) into `output`.
std::vector<std::string> ffmpeg_repair_args(const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace quorin::transcribe::media
