#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcribe/features/fbank_extractor.h"
#include "transcribe/features/feature_processor.h"
#include "transcribe/runtime/onnx_session.h"
#include "transcribe/vad/vad_segmenter.h"

namespace quorin::transcribe::vad {

// A float tensor with its shape, owned.
struct VadArray {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// The model's recurrent state, in_cache0 .. in_cache3.
using VadCaches = std::array<VadArray, 4>;

struct VadChunkOutput {
  VadArray logits;  // [batch, frames, classes]
  VadCaches caches;
};

// Four zero caches of shape [1, 128, 19, 1]: the state at the start of every detection.
VadCaches init_vad_caches();

// One model run over a chunk of feature rows with the carried caches. Blocking: runs on
// the blocking pool.
std::expected<VadChunkOutput, std::string> run_vad_chunk(const std::shared_ptr<runtime::SharedSession>& session,
                                                          features::FeatureMatrix chunk, VadCaches caches);

// The FSMN voice-activity detector over mono 16 kHz signals. Immutable after creation;
// detections keep their state to themselves and may run at the same time.
class VadEngine {
 public:
  // Builds the engine from the model cache's voice-activity folder.
  static std::expected<std::shared_ptr<VadEngine>, std::string> create();

  // The speech segments of `samples`, in order of start. Waits for one blocking model run
  // per chunk of at most kChunkFrames rows.
  std::expected<std::vector<VadSegment>, std::string> detect(std::span<const float> samples) const;

  // One level in decibels per 400-sample frame of the raw samples.
  std::vector<float> compute_frame_decibels(std::span<const float> samples) const;

  const std::vector<size_t>& sil_pdf_ids() const { return sil_pdf_ids_; }
  float speech_noise_thres() const { return speech_noise_thres_; }
  float speech_2_noise_ratio() const { return speech_2_noise_ratio_; }
  uint32_t sample_rate() const { return sample_rate_; }

  static constexpr size_t kChunkFrames = 6000;
  static constexpr size_t kNoiseAvgFrames = 100;
  static constexpr size_t kDbFrameLen = 400;
  static constexpr uint32_t kFrameShiftMs = 10;
  static constexpr uint32_t kWindowSizeMs = 200;
  static constexpr uint32_t kSilToSpeechMs = 150;
  static constexpr uint32_t kSpeechToSilMs = 150;
  static constexpr float kDecibelThres = -100.0f;
  static constexpr float kSnrThres = -100.0f;

 private:
  VadEngine(features::FbankExtractor fbank, features::FeatureProcessor processor, std::vector<size_t> sil_pdf_ids,
            std::shared_ptr<runtime::SharedSession> session, uint32_t sample_rate, float speech_noise_thres,
            float speech_2_noise_ratio);

  features::FbankExtractor fbank_;
  features::FeatureProcessor processor_;
  std::vector<size_t> sil_pdf_ids_;
  std::shared_ptr<runtime::SharedSession> session_;
  uint32_t sample_rate_;
  float speech_noise_thres_;
  float speech_2_noise_ratio_;
};

// The process-wide engine, created on first use; a failed creation is retried by the next
// caller.
std::expected<std::shared_ptr<VadEngine>, std::string> get_vad_engine();

}  // namespace quorin::transcribe::vad
