#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcribe/fbank_extractor.h"
#include "transcribe/feature_processor.h"
#include "transcribe/onnx_session.h"

namespace quorin::transcribe {

// One span of speech in milliseconds from the start of the signal; start_ms < end_ms.
struct VadSegment {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  bool operator==(const VadSegment&) const = default;
};

// Turns per-frame speech/silence decisions into segments: a sliding window smooths the
// decisions, a segment opens when the window holds enough speech (reaching back for the
// onset the window hid), and closes after a long enough silence, at a forced cut or at the
// last frame. Fed one call per frame, in order, from frame 0.
class VadSegmenter {
 public:
  // frame_shift_ms must not be 0 and window_size_ms not below it.
  VadSegmenter(uint32_t frame_shift_ms, uint32_t window_size_ms, uint32_t sil_to_speech_ms,
               uint32_t speech_to_sil_ms);

  void process_frame(bool is_silence, uint64_t frame, bool is_last);
  // Records the open segment up to `end_frame` unless it would be empty.
  void close_segment(uint64_t end_frame);

  bool in_speech() const { return in_speech_; }
  int64_t start_frame() const { return start_frame_; }
  const std::vector<VadSegment>& segments() const { return segments_; }
  std::vector<VadSegment> take_segments() { return std::move(segments_); }

  static constexpr uint32_t kMaxEndSilenceMs = 700;
  static constexpr uint32_t kMaxSegmentMs = 90000;
  static constexpr uint32_t kLookbackMs = 200;
  static constexpr uint32_t kEndLookaheadMs = 100;

 private:
  void reset();

  std::vector<uint8_t> window_;
  size_t window_frames_;
  size_t sil_to_speech_frames_;
  size_t speech_to_sil_frames_;
  size_t window_sum_ = 0;
  size_t window_pos_ = 0;
  bool window_speech_ = false;
  std::vector<VadSegment> segments_;
  int64_t start_frame_ = -1;
  size_t silence_run_ = 0;
  uint32_t frame_shift_ms_;
  uint32_t speech_to_sil_ms_;
  bool in_speech_ = false;
};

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
std::expected<VadChunkOutput, std::string> run_vad_chunk(const std::shared_ptr<onnx::SharedSession>& session,
                                                          FeatureMatrix chunk, VadCaches caches);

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
  VadEngine(FbankExtractor fbank, FeatureProcessor processor, std::vector<size_t> sil_pdf_ids,
            std::shared_ptr<onnx::SharedSession> session, uint32_t sample_rate, float speech_noise_thres,
            float speech_2_noise_ratio);

  FbankExtractor fbank_;
  FeatureProcessor processor_;
  std::vector<size_t> sil_pdf_ids_;
  std::shared_ptr<onnx::SharedSession> session_;
  uint32_t sample_rate_;
  float speech_noise_thres_;
  float speech_2_noise_ratio_;
};

// The process-wide engine, created on first use; a failed creation is retried by the next
// caller.
std::expected<std::shared_ptr<VadEngine>, std::string> get_vad_engine();

}  // namespace quorin::transcribe
