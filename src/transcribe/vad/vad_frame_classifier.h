#pragma once

#include <cstddef>
#include <span>
#include <vector>

// The speech-or-silence decision for one frame of the voice-activity model's output.
namespace quorin::transcribe::vad {

// Frames quieter than this are silence whatever the model says.
inline constexpr float kVadDecibelThres = -100.0f;
// Speech must stand this far above the noise floor.
inline constexpr float kVadSnrThres = -100.0f;
// The noise floor is a running mean over about this many noise frames.
inline constexpr size_t kVadNoiseAvgFrames = 100;
// The noise floor before any noise frame was seen; a floor below kVadUnsetNoiseBelow counts
// as unset, and the next noise frame replaces it instead of joining the mean.
inline constexpr float kVadNoNoiseFloor = -100.0f;
inline constexpr float kVadUnsetNoiseBelow = -99.9f;

// The model's settings that the decision uses (config.yaml model_conf).
struct VadFrameParams {
  std::vector<size_t> sil_pdf_ids;  // the classes whose scores add up to the silence probability
  float speech_noise_thres = 0.6f;
  float speech_2_noise_ratio = 1.0f;
};

struct VadFrameDecision {
  bool is_silence = true;
  bool low_level = false;              // quieter than kVadDecibelThres
  float noise_avg = kVadNoNoiseFloor;  // the noise floor after this frame
};

// Decides one frame from its class scores (every id of `params.sil_pdf_ids` must index
// `scores`), its level in decibels and the noise floor before it. Speech needs the speech
// probability to reach the noise probability plus the threshold; a frame judged noise moves
// the noise floor.
VadFrameDecision classify_vad_frame(const VadFrameParams& params, std::span<const float> scores, float level_db,
                                    float noise_avg);

}  // namespace quorin::transcribe::vad
