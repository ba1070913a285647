#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcribe/features/fbank_extractor.h"
#include "transcribe/features/feature_processor.h"
#include "transcribe/vad/vad_frame_classifier.h"
#include "transcribe/vad/vad_segmenter.h"

namespace quorin::transcribe::vad {

class VadModel;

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

  const std::vector<size_t>& sil_pdf_ids() const { return frame_params_.sil_pdf_ids; }
  float speech_noise_thres() const { return frame_params_.speech_noise_thres; }
  float speech_2_noise_ratio() const { return frame_params_.speech_2_noise_ratio; }
  uint32_t sample_rate() const { return sample_rate_; }

  static constexpr size_t kChunkFrames = 6000;
  static constexpr size_t kDbFrameLen = 400;
  static constexpr uint32_t kFrameShiftMs = 10;
  static constexpr uint32_t kWindowSizeMs = 200;
  static constexpr uint32_t kSilToSpeechMs = 150;
  static constexpr uint32_t kSpeechToSilMs = 150;

 private:
  VadEngine(features::FbankExtractor fbank, features::FeatureProcessor processor, VadFrameParams frame_params,
            std::shared_ptr<const VadModel> model, uint32_t sample_rate);

  features::FbankExtractor fbank_;
  features::FeatureProcessor processor_;
  VadFrameParams frame_params_;
  // Shared with the model runs in flight, which may outlive the engine.
  std::shared_ptr<const VadModel> model_;
  uint32_t sample_rate_;
};

// The process-wide engine, created on first use; a failed creation is retried by the next
// caller.
std::expected<std::shared_ptr<VadEngine>, std::string> get_vad_engine();

using VadEngineBuild = std::function<std::expected<std::shared_ptr<VadEngine>, std::string>()>;

// The process-wide engine, made by `build` when there is none yet (a failure keeps nothing);
// lets a caller load the engine ahead and publish it when it is wanted.
std::expected<std::shared_ptr<VadEngine>, std::string> get_or_build_vad_engine(const VadEngineBuild& build);

}  // namespace quorin::transcribe::vad
