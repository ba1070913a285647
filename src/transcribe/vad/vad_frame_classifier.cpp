/*
 * Judges one frame in two steps, first by loudness and then by the model's scores. It keeps no
 * state: the caller passes the returned noise_avg in with the next frame.
 */
#include "transcribe/vad/vad_frame_classifier.h"

#include <cmath>

namespace quorin::transcribe::vad {

VadFrameDecision classify_vad_frame(const VadFrameParams& params, std::span<const float> scores, float level_db,
                                    float noise_avg) {
  VadFrameDecision decision{true, false, noise_avg};
  if (level_db < kVadDecibelThres) {
    decision.low_level = true;
    return decision;
  }
  float p_sil = -0.0f;
  for (size_t id : params.sil_pdf_ids) p_sil += scores[id];
  const float p_speech = std::exp(std::log(1.0f - p_sil + 1e-10f));
  const float p_noise = std::exp(std::log(p_sil + 1e-10f) * params.speech_2_noise_ratio);
  if (p_speech >= p_noise + params.speech_noise_thres) {
    decision.is_silence = level_db - noise_avg < kVadSnrThres;
  } else if (noise_avg < kVadUnsetNoiseBelow) {
    decision.noise_avg = level_db;
  } else {
    const auto window = static_cast<float>(kVadNoiseAvgFrames);
    // With a floor of -60 dB and a frame at -40 dB: (-40 + -60 * 99) / 100 = -59.8 dB.
    decision.noise_avg = (level_db + noise_avg * (window - 1.0f)) / window;
  }
  return decision;
}

}  // namespace quorin::transcribe::vad
