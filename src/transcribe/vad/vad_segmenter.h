#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin::transcribe::vad {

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
  VadSegmenter(uint32_t frame_shift_ms, uint32_t window_size_ms, uint32_t sil_to_speech_ms, uint32_t speech_to_sil_ms);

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

}  // namespace quorin::transcribe::vad
