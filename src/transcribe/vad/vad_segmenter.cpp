/*
 * Smooths the decisions of single frames with a sliding window and derives segments from the
 * smoothed state. Two states run side by side: window_speech_ follows the window, while in_speech_
 * says that a segment is open and outlasts short pauses. A segment is recorded by close_segment
 * and then cleared by reset, in that order, because reset discards the start frame.
 */
#include "transcribe/vad/vad_segmenter.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"

namespace quorin::transcribe::vad {
namespace {
constexpr const char* kTarget = "quorin_lib::transcribe::vad_engine";
}  // namespace

VadSegmenter::VadSegmenter(uint32_t frame_shift_ms, uint32_t window_size_ms, uint32_t sil_to_speech_ms,
                           uint32_t speech_to_sil_ms)
    : window_frames_(window_size_ms / frame_shift_ms),
      sil_to_speech_frames_(sil_to_speech_ms / frame_shift_ms),
      speech_to_sil_frames_(speech_to_sil_ms / frame_shift_ms),
      frame_shift_ms_(frame_shift_ms),
      speech_to_sil_ms_(speech_to_sil_ms) {
  window_.assign(window_frames_, 0);
}

// Leaves segments_ alone. The emptied window must fill with speech again before another segment
// can open.
void VadSegmenter::reset() {
  silence_run_ = 0;
  start_frame_ = -1;
  in_speech_ = false;
  std::fill(window_.begin(), window_.end(), uint8_t{0});
  window_sum_ = 0;
  window_pos_ = 0;
  window_speech_ = false;
}

void VadSegmenter::process_frame(bool is_silence, uint64_t frame, bool is_last) {
  const uint8_t v = is_silence ? 0 : 1;
  // Keeps the sum current without a new count: window_pos_ marks the oldest entry, whose value
  // leaves as the new one enters.
  window_sum_ = window_sum_ + v - window_[window_pos_];
  window_[window_pos_] = v;
  window_pos_ = (window_pos_ + 1) % window_frames_;

  enum class Change { SilenceToSpeech, SpeechToSilence, Silence, Speech };
  Change change;
  if (!window_speech_ && window_sum_ >= sil_to_speech_frames_) {
    change = Change::SilenceToSpeech;
    window_speech_ = true;
  } else if (window_speech_ && window_sum_ <= speech_to_sil_frames_) {
    change = Change::SpeechToSilence;
    window_speech_ = false;
  } else {
    change = window_speech_ ? Change::Speech : Change::Silence;
  }

  // With the engine's settings (10 ms frames, 200 ms window, 150 ms thresholds) these are 40, 55
  // and 10 frames. speech_to_sil_ms_ must not exceed kMaxEndSilenceMs, as the subtraction is
  // unsigned.
  const uint64_t start_lead = window_frames_ + kLookbackMs / frame_shift_ms_;
  const uint64_t end_silence_limit = (kMaxEndSilenceMs - speech_to_sil_ms_) / frame_shift_ms_;
  const uint64_t end_trim = kEndLookaheadMs / frame_shift_ms_;

  switch (change) {
    case Change::SilenceToSpeech:
      silence_run_ = 0;
      if (!in_speech_) {
        // An onset noticed at frame 100 starts the segment at frame 60, or 600 ms; before frame 40
        // it starts at 0.
        start_frame_ = frame < start_lead ? 0 : static_cast<int64_t>(frame - start_lead);
        logging::trace(kTarget, fmt::format("VAD: 语音段开始于 {}ms (帧 {})",
                                            static_cast<uint64_t>(start_frame_) * frame_shift_ms_, start_frame_));
        in_speech_ = true;
      }
      break;
    case Change::SpeechToSilence: silence_run_ = 0; break;
    case Change::Silence:
      silence_run_ += 1;
      if (in_speech_) {
        if (silence_run_ >= end_silence_limit) {
          // If the window falls to silence at frame 300, the limit of 55 is reached at frame 355
          // and the segment ends at 345, or 3450 ms.
          close_segment(frame > end_trim ? frame - end_trim : frame);
          reset();
        } else if (is_last) {
          close_segment(frame);
          reset();
        }
      }
      break;
    case Change::Speech:
      silence_run_ = 0;
      if (in_speech_) {
        // The length is measured in 32-bit milliseconds, exact for any realistic signal.
        const uint32_t length_ms =
            start_frame_ < 0 ? 0 : static_cast<uint32_t>(frame - static_cast<uint64_t>(start_frame_)) * frame_shift_ms_;
        if (length_ms >= kMaxSegmentMs) {
          logging::info(kTarget, fmt::format("VAD: 语音段时长超过 {}ms 兜底限制，强制切割", kMaxSegmentMs));
          close_segment(frame);
          reset();
        } else if (is_last) {
          close_segment(frame);
          reset();
        }
      }
      break;
  }
}

void VadSegmenter::close_segment(uint64_t end_frame) {
  if (start_frame_ < 0) return;
  const uint64_t start_ms = static_cast<uint64_t>(start_frame_) * frame_shift_ms_;
  const uint64_t end_ms = end_frame * frame_shift_ms_;
  if (end_ms <= start_ms) return;
  segments_.push_back({start_ms, end_ms});
  logging::trace(kTarget,
                 fmt::format("VAD: 语音段结束于 {}ms (帧 {})，时长 {}ms", end_ms, end_frame, end_ms - start_ms));
}

}  // namespace quorin::transcribe::vad
