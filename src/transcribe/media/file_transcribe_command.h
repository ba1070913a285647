#pragma once

#include <expected>
#include <string>

#include "common/json.h"
#include "core/app_handle.h"
#include "core/command_error.h"
#include "transcribe/media/file_transcribe_engine.h"

// The one body of every file transcription (the front end's command and each MCP job): check
// the file and the account, decode, recognise, post-process the texts.
namespace quorin::transcribe::media {

// Validation, login, decoding, the engines, the segment transcription, the numeral switch
// and the replace dictionary, in that order, with the first three "transcribe_progress"
// stages. Blocks for the whole run: call it from the blocking pool.
std::expected<MediaTranscribeResult, CommandError> transcribe_media_file_impl(AppHandle& app,
                                                                              const std::string& file_path);

// Asks every running file transcription to stop; takes effect at its next check.
void cancel_media_transcribe();

// The ten accepted extensions, without dots, as the front end lists them.
Json supported_media_formats();

// The segment transcription's error text as the command's error: no speech (4004), the
// cancel (code 0, "转录已取消") or any other failure (4003).
CommandError transcribe_error_to_command_error(const std::string& text);

}  // namespace quorin::transcribe::media
