#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/app_handle.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/punctuation/punctuation_engine.h"
#include "transcribe/vad/vad_engine.h"

// The recognition of a decoded media file: speech segments from the voice-activity engine,
// each recognised and punctuated, with "transcribe_progress" events on the way and a
// process-wide cancel flag. Serves the front end's command and the MCP jobs alike.
namespace quorin::transcribe::media {

inline constexpr const char* kProgressEvent = "transcribe_progress";
inline constexpr uint32_t kSampleRate = 16000;
inline constexpr uint64_t kSamplesPerMs = 16;
inline constexpr double kMinPieceSecs = 0.3;
inline constexpr size_t kLoggedTextChars = 20;
inline constexpr float kVadPercent = 5.0f;
inline constexpr float kRecognitionStartPercent = 20.0f;
inline constexpr float kRecognitionBandPercent = 70.0f;
inline constexpr float kAfterRecognitionPercent = 90.0f;
inline constexpr float kDonePercent = 100.0f;

struct TranscribeSegment {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::string text;
  bool operator==(const TranscribeSegment&) const = default;
};

struct MediaTranscribeResult {
  std::vector<TranscribeSegment> segments;
  std::string full_text;
  bool operator==(const MediaTranscribeResult&) const = default;
};

// {"segments": [{"startMs", "endMs", "text"}...], "fullText"}
Json to_json(const MediaTranscribeResult& result);

// The payload of "transcribe_progress".
struct TranscribeProgress {
  uint64_t current_segment = 0;
  uint64_t total_segments = 0;
  float percent = 0.0f;
  std::string current_text;
  std::string stage;
  bool operator==(const TranscribeProgress&) const = default;
};

// {"currentSegment", "totalSegments", "percent", "currentText", "stage"}; the percent is
// written in the shortest form that reads back as the same single-precision value.
Json to_json(const TranscribeProgress& progress);

// A payload read back: an object with each of the five keys exactly once (other keys are
// passed over), or an array of the five values in key order. The error is the JSON error.
std::expected<TranscribeProgress, std::string> read_transcribe_progress(std::string_view payload);

// Emits a stage to every window and listener; the emission's outcome is not looked at.
void emit_progress(AppHandle& app, const TranscribeProgress& progress);

// True asks every running file transcription to stop at its next check. Set by the cancel
// command, cleared when a transcription starts; read and written atomically from any thread.
inline std::atomic<bool> transcribe_cancel_flag{false};

// The engines of the file transcription: the process-wide voice-activity and punctuation
// engines and the recogniser that was loaded when the record was made.
struct FileTranscribeEngine {
  std::shared_ptr<vad::VadEngine> vad;
  asr::AsrEngineHandle asr;
  std::shared_ptr<punctuation::PunctuationEngine> punctuation;
};

// Where the record's engines come from; tests put in their own.
struct EngineSources {
  std::function<std::expected<std::shared_ptr<vad::VadEngine>, std::string>()> vad = vad::get_vad_engine;
  std::function<std::expected<asr::AsrEngineHandle, std::string>()> asr = asr::get_asr_engine;
  std::function<std::expected<std::shared_ptr<punctuation::PunctuationEngine>, std::string>()> punctuation =
      punctuation::get_punctuation_engine;
};

// Takes the three engines in the order voice activity, recogniser, punctuation; the first
// failure is the error and the later ones are not tried.
std::expected<std::shared_ptr<FileTranscribeEngine>, std::string> make_file_transcribe_engine(
    const EngineSources& sources = {});

// The process's one record, made by the first call that succeeds and kept for the life of
// the process; a failure keeps nothing, so the next call tries again.
std::expected<std::shared_ptr<FileTranscribeEngine>, std::string> get_file_transcribe_engine();

// 16 kHz mono samples -> segments and full text. The errors: "未检测到语音内容" (no speech
// segment), "未检测到有效语音内容" (none long enough), "转录已取消" (the cancel flag was seen
// after voice activity or before a piece). Blocks while the models run: call it from the
// blocking pool.
std::expected<MediaTranscribeResult, std::string> transcribe_samples(const FileTranscribeEngine& engine,
                                                                     std::vector<float> samples, AppHandle& app);

// The steps of transcribe_samples after voice activity, given its outcome; a failed detection
// makes the whole signal one segment. Uses the record's recogniser and punctuation engine.
std::expected<MediaTranscribeResult, std::string> transcribe_detected(
    const FileTranscribeEngine& engine, std::vector<float> samples,
    std::expected<std::vector<vad::VadSegment>, std::string> detected, AppHandle& app);

}  // namespace quorin::transcribe::media
