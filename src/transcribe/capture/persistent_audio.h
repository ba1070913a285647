#pragma once

#include <expected>
#include <string>

#include "platform/audio/audio_input.h"
#include "transcribe/capture/audio_capture.h"

// The persistent microphone: one process-wide stream that stays open between recordings,
// which only switch collection on and off. Its slot's lock is always taken before the
// buffer's lock.
namespace quorin::transcribe::capture {

// Opens a stream on the default microphone and stores it, replacing (closing) a running
// one. On failure the slot keeps what it held.
std::expected<void, std::string> init_persistent_audio(platform::audio::AudioHost& host);

void close_persistent_audio();
bool is_persistent_audio_running();

// Empties the buffer, then starts keeping incoming blocks.
std::expected<void, std::string> start_persistent_collecting();

// Stops keeping blocks and takes what was collected; "录音数据为空" when nothing was.
std::expected<RecordedAudio, std::string> stop_persistent_collecting();

}  // namespace quorin::transcribe::capture
