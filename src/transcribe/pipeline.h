#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/vad/vad_engine.h"

// The recognition chain of one finished recording: recogniser (whole, or speech segment by
// speech segment for long recordings), letter merge, punctuation, data set and the text
// steps behind the user's switches, ending with the replace dictionary.
namespace quorin::transcribe {

struct TranscribeResult {
  std::string text;
  size_t replacements = 0;
  bool operator==(const TranscribeResult&) const = default;
};

inline constexpr double kLongAudioThresholdSecs = 60.0;
inline constexpr uint32_t kRecognitionRate = 16000;
inline constexpr uint64_t kSamplesPerMs = 16;
inline constexpr double kMinSegmentSecs = 0.3;

// The final text of a recording and the number of dictionary replacements, or the error
// text that ends the job. The switches, the data set choice and the dictionary are read
// from `state`. Blocks while the recogniser runs: call it from a runtime task.
std::expected<TranscribeResult, std::string> transcribe_audio(const AppState& state, std::vector<float> samples,
                                                              uint32_t sample_rate);

// The segmented path's recognition over a 16 kHz signal: each segment's samples, cut at
// the signal's end, go to `engine` in order; segments shorter than 0.3 s, failing or
// empty are skipped. The texts joined without separator, or "所有片段转录均失败".
std::expected<std::string, std::string> recognise_segments(asr::AsrEngine& engine, std::span<const float> audio,
                                                           const std::vector<vad::VadSegment>& segments);

// Linear resampling to 16 kHz, as the recognisers do it.
std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t sample_rate);

}  // namespace quorin::transcribe
