/*
 * Carries a finished recording through to delivered text in one synchronous chain.
 * transcribe_audio picks a route by duration: a short recording goes to the recogniser as it is, a
 * longer one is resampled, cut by voice detection and handed to recognise_segments. Both routes
 * yield raw text, which is then prepared, punctuated, saved as a data set sample and passed
 * through the text steps. Failures travel as error strings: a missing engine or failed punctuation
 * ends the job, while a failed segment costs just its own text.
 */
#include "transcribe/pipeline.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/dataset_writer.h"
#include "transcribe/features/resample_linear.h"
#include "transcribe/punctuation/punctuation_engine.h"
#include "transcribe/text/text_steps.h"
#include "transcribe/vad/vad_engine.h"

namespace quorin::transcribe {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe";

// Recognises a long recording one speech segment at a time; the raw text or an error.
std::expected<std::string, std::string> transcribe_segmented(std::span<const float> samples, uint32_t sample_rate) {
  // The detector's millisecond bounds are later scaled by kSamplesPerMs, which fits a 16 kHz
  // signal alone, so detection and recognition share this one resampled copy.
  const std::vector<float> audio = resample_to_16k(samples, sample_rate);

  auto vad = vad::get_vad_engine();
  if (!vad) return std::unexpected(vad.error());
  auto segments = (*vad)->detect(audio);
  if (!segments) return std::unexpected(segments.error());
  logging::info(kTarget, fmt::format("VAD 检测到 {} 个语音段", segments->size()));
  if (segments->empty()) return std::unexpected(std::string("未检测到语音内容"));

  auto engine = asr::get_asr_engine();
  if (!engine) return std::unexpected(engine.error());
  return recognise_segments(**engine, audio, *segments);
}

// Passes the recording on at its own rate, without resampling here. The samples are copied because
// the caller still needs them for the data set.
std::expected<std::string, std::string> transcribe_whole(std::span<const float> samples, uint32_t sample_rate) {
  auto engine = asr::get_asr_engine();
  if (!engine) return std::unexpected(engine.error());
  return (*engine)->transcribe(std::vector<float>(samples.begin(), samples.end()), sample_rate);
}

}  // namespace

std::expected<std::string, std::string> recognise_segments(asr::AsrEngine& engine, std::span<const float> audio,
                                                           const std::vector<vad::VadSegment>& segments) {
  const uint64_t length = audio.size();
  const size_t total = segments.size();
  std::vector<std::string> texts;
  for (size_t i = 0; i < total; ++i) {
    const vad::VadSegment& seg = segments[i];
    const size_t number = i + 1;
    // Millisecond bounds far beyond the signal must not wrap when scaled.
    const uint64_t start = std::min(seg.start_ms, length) * kSamplesPerMs;
    // The end is clamped a second time, in samples. With 40000 samples, a segment of 2000 to 3000
    // ms gives start 32000 and end 40000 instead of 48000, so 0.5 s remain.
    const uint64_t end = std::min(std::min(seg.end_ms, length) * kSamplesPerMs, length);
    // Drops empty and reversed segments, and also those starting past the signal, since start is
    // not clamped to it; the iterators below rely on this.
    if (end <= start) continue;

    std::vector<float> piece(audio.begin() + static_cast<ptrdiff_t>(start),
                             audio.begin() + static_cast<ptrdiff_t>(end));
    const double duration = static_cast<double>(end - start) / static_cast<double>(kRecognitionRate);
    // Judged on the length after clamping: 1000 to 1200 ms is 3200 samples or 0.2 s and is
    // skipped, while exactly 4800 samples pass.
    if (duration < kMinSegmentSecs) {
      logging::trace(kTarget, fmt::format("跳过过短片段 {}: {:.2f}s", number, duration));
      continue;
    }
    logging::trace(kTarget, fmt::format("转录片段 {}/{}: {:.2f}s - {:.2f}s ({:.2f}s)", number, total,
                                        static_cast<double>(seg.start_ms) / 1000.0,
                                        static_cast<double>(seg.end_ms) / 1000.0, duration));
    auto text = engine.transcribe(std::move(piece), kRecognitionRate);
    if (!text) {
      logging::warn(kTarget, fmt::format("片段 {} 转录失败: {}，跳过", number, text.error()));
      continue;
    }
    if (text->empty()) {
      logging::trace(kTarget, fmt::format("片段 {} 转录结果为空，跳过", number));
      continue;
    }
    texts.push_back(std::move(*text));
  }
  // Reached too when the segments were all too short or empty, so a success always carries some
  // text.
  if (texts.empty()) return std::unexpected(std::string("所有片段转录均失败"));

  std::string raw;
  for (const auto& t : texts) raw += t;
  logging::info(kTarget,
                fmt::format("VAD 分段转录完成: {} 个有效片段，共 {} 字符", texts.size(), unicode::char_count(raw)));
  return raw;
}

std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t sample_rate) {
  return features::resample_linear(samples, sample_rate, kRecognitionRate);
}

std::expected<TranscribeResult, std::string> transcribe_audio(const AppState& state, std::vector<float> samples,
                                                              uint32_t sample_rate) {
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(sample_rate);
  std::expected<std::string, std::string> raw_result;
  if (duration > kLongAudioThresholdSecs) {
    logging::info(kTarget, fmt::format("音频时长 {:.1f}s 超过阈值 {:.0f}s，启用 VAD 分段转录", duration,
                                       kLongAudioThresholdSecs));
    raw_result = transcribe_segmented(samples, sample_rate);
  } else {
    raw_result = transcribe_whole(samples, sample_rate);
  }
  if (!raw_result) return std::unexpected(raw_result.error());
  const std::string raw = std::move(*raw_result);
  logging::trace(kTarget, fmt::format("ASR转录完成（无标点）: {}", raw));

  const std::string merged = text::prepare_for_punctuation(raw);
  auto punctuation = punctuation::get_punctuation_engine();
  if (!punctuation) return std::unexpected(punctuation.error());
  auto punctuated = (*punctuation)->add_punctuation(merged);
  if (!punctuated) return std::unexpected(punctuated.error());
  logging::trace(kTarget, fmt::format("标点添加完成: {}", *punctuated));

  // Must stay ahead of the text steps: *punctuated is moved from there, and the sample pairs the
  // raw text with the punctuated text before the user's steps change it.
  save_dataset_sample(state, samples, sample_rate, *punctuated, raw);

  auto delivered = text::run_text_steps(state, std::move(*punctuated));
  return TranscribeResult{std::move(delivered.text), delivered.count};
}

}  // namespace quorin::transcribe
