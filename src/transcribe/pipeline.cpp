#include "transcribe/pipeline.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"
#include "replace_dict/replace_dict.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/text/chinese_number_converter.h"
#include "transcribe/dataset_writer.h"
#include "transcribe/text/filler_words.h"
#include "transcribe/punctuation/punctuation_engine.h"
#include "transcribe/features/resample_linear.h"
#include "transcribe/vad/vad_engine.h"

namespace quorin::transcribe {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe";

bool is_ascii_letter(std::string_view c) {
  return c.size() == 1 && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// The text cut into its UTF-8 characters (an invalid byte stands alone).
std::vector<std::string_view> utf8_chars(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    len = std::min(len, text.size() - i);
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
        len = 1;
        break;
      }
    }
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// Recognises a long recording one speech segment at a time; the raw text or an error.
std::expected<std::string, std::string> transcribe_segmented(std::span<const float> samples, uint32_t sample_rate) {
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
    const uint64_t end = std::min(std::min(seg.end_ms, length) * kSamplesPerMs, length);
    if (end <= start) continue;

    std::vector<float> piece(audio.begin() + static_cast<ptrdiff_t>(start), audio.begin() + static_cast<ptrdiff_t>(end));
    const double duration = static_cast<double>(end - start) / static_cast<double>(kRecognitionRate);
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
  if (texts.empty()) return std::unexpected(std::string("所有片段转录均失败"));

  std::string raw;
  for (const auto& t : texts) raw += t;
  logging::info(kTarget,
                fmt::format("VAD 分段转录完成: {} 个有效片段，共 {} 字符", texts.size(), unicode::char_count(raw)));
  return raw;
}

std::string merge_spaced_letters(std::string_view text) {
  const auto chars = utf8_chars(text);
  std::string out;
  std::string pending;
  for (size_t i = 0; i < chars.size(); ++i) {
    const std::string_view c = chars[i];
    const bool last = i + 1 == chars.size();
    const bool space_next = !last && chars[i + 1] == " ";
    if (is_ascii_letter(c) && (space_next || last)) {
      if (!out.empty() && out.back() != ' ' && pending.empty()) {
        // Glued to the word before it: no run starts here.
        out += c;
      } else {
        pending += c;
        if (space_next) ++i;
      }
      continue;
    }
    if (!pending.empty()) {
      out += pending;
      pending.clear();
      if (c != " ") out += ' ';
    }
    out += c;
  }
  out += pending;
  return out;
}

std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t sample_rate) {
  return features::resample_linear(samples, sample_rate, kRecognitionRate);
}

std::string remove_trailing_periods(std::string_view text) {
  constexpr std::string_view kIdeographic = "。";
  while (true) {
    if (text.ends_with('.')) {
      text.remove_suffix(1);
    } else if (text.ends_with(kIdeographic)) {
      text.remove_suffix(kIdeographic.size());
    } else {
      break;
    }
  }
  return std::string(text);
}

std::expected<TranscribeResult, std::string> transcribe_audio(AppHandle& app, std::vector<float> samples,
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

  const std::string merged = merge_spaced_letters(raw);
  if (merged != raw) logging::trace(kTarget, fmt::format("字母合并: {} -> {}", raw, merged));

  auto punctuation = punctuation::get_punctuation_engine();
  if (!punctuation) return std::unexpected(punctuation.error());
  auto punctuated = (*punctuation)->add_punctuation(merged);
  if (!punctuated) return std::unexpected(punctuated.error());
  logging::trace(kTarget, fmt::format("标点添加完成: {}", *punctuated));

  save_dataset_sample(app, samples, sample_rate, *punctuated, raw);

  std::string text = std::move(*punctuated);
  if (app.state().remove_trailing_period.get()) {
    text = remove_trailing_periods(text);
    logging::trace(kTarget, fmt::format("已删除结尾句号: {}", text));
  }
  if (app.state().convert_chinese_number.get()) {
    std::string converted = text::convert_chinese_numbers(text);
    logging::trace(kTarget, fmt::format("数字转换: {} -> {}", text, converted));
    text = std::move(converted);
  }
  const bool filter = app.state().filter_filler_words.get();
  std::string filtered = text::remove_filler_words(text, filter);
  if (filter && filtered != text) logging::trace(kTarget, fmt::format("填充词过滤: {} -> {}", text, filtered));

  auto replaced = replace_dict::apply_replace_dict(app, filtered);
  return TranscribeResult{std::move(replaced.text), replaced.count};
}

}  // namespace quorin::transcribe
