/*
 * Carries one file from path to finished text as a chain of steps, where a failing step returns
 * its CommandError at once and the later ones do not run. The exception is the duration probe,
 * whose failure is only logged. The public entry point wraps the chain so that the heap is trimmed
 * after success and failure alike. A cancel reaches a running chain only through the process-wide
 * flag, which the chain clears at its start and then shares with the decoder and the recognition.
 */
#include "transcribe/media/file_transcribe_command.h"

#include <fmt/format.h>

#include "common/heap_trim.h"
#include "common/log.h"
#include "common/quoted.h"
#include "http_utils/token_storage.h"
#include "replace_dict/replace_dict.h"
#include "transcribe/media/media_decoder.h"
#include "transcribe/text/chinese_number_converter.h"

namespace quorin::transcribe::media {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::file_transcribe_command";

// No segment is counted yet in the stages built here, so both counts and the percent stay zero and
// only the message differs.
TranscribeProgress start_stage(const char* text) { return TranscribeProgress{0, 0, 0.0f, std::string(), text}; }

std::expected<MediaTranscribeResult, CommandError> transcribe_media_file_steps(AppHandle& app,
                                                                               const std::string& file_path) {
  logging::info(kTarget, "==================== 开始文件转录 ====================");
  logging::info(kTarget, "文件路径: " + log_excerpt(file_path));
  // Without this, a cancel left set by an earlier run would end the new one at the first look at
  // the flag.
  transcribe_cancel_flag.store(false);

  if (auto valid = validate_media_file(file_path); !valid) return std::unexpected(valid.error());
  if (auto login = http_utils::require_login(*app.devices().key_store); !login) return std::unexpected(login.error());

  const uint64_t budget = decode_memory_budget();
  emit_progress(app, start_stage("正在分析媒体信息..."));
  // Kept only for the log line of a failed decode; the decoding itself does not depend on it.
  std::optional<double> probed;
  if (auto duration = probe_media_duration(file_path)) {
    logging::info(kTarget, fmt::format("探测到媒体时长: {:.1f} 秒", *duration));
    probed = *duration;
  } else {
    logging::warn(kTarget, "媒体时长探测失败，将在解码阶段启用守卫并继续: " + duration.error());
  }

  emit_progress(app, start_stage("正在解码音频..."));
  logging::debug(kTarget, fmt::format("解码防护参数: duration_guard=None, memory_budget_bytes={}", budget));
  // The guard holds the flag's address, not its value, so a cancel that arrives during decoding is
  // seen.
  const DecodeGuard guard{budget, &transcribe_cancel_flag};
  auto decoded = decode_audio_file(file_path, guard);
  if (!decoded && decoded.error().kind == DecodeError::Kind::Cancelled) {
    logging::info(kTarget, "转录任务已被用户取消（解码中）");
    return std::unexpected(decode_error_to_command_error(decoded.error()));
  }
  if (!decoded) {
    logging::warn(kTarget,
                  fmt::format("媒体解码失败: file_path={} probed_duration_secs={} "
                              "decode_memory_budget_bytes={} error={}",
                              log_excerpt(file_path), probed ? fmt::format("Some({})", *probed) : std::string("None"),
                              budget, decoded.error().to_string()));
    return std::unexpected(decode_error_to_command_error(decoded.error()));
  }
  logging::info(kTarget, fmt::format("解码完成，音频时长: {:.1f} 秒", decoded->duration_secs));

  emit_progress(app, start_stage("正在加载模型..."));
  // Comes after decoding, so a file that cannot be decoded never causes the models to be loaded.
  auto engine = get_file_transcribe_engine();
  if (!engine) return std::unexpected(CommandError::model_load_failed(engine.error()));

  auto transcribed = transcribe_samples(**engine, std::move(decoded->samples), app);
  if (!transcribed) return std::unexpected(transcribe_error_to_command_error(transcribed.error()));
  MediaTranscribeResult result = std::move(*transcribed);

  // Numerals are converted before the dictionary runs, so its entries meet the converted text. The
  // full text and the segments are processed separately, so afterwards the full text need not
  // equal the segments joined.
  if (app.state().convert_chinese_number.get()) {
    result.full_text = text::convert_chinese_numbers(result.full_text);
    for (TranscribeSegment& segment : result.segments) segment.text = text::convert_chinese_numbers(segment.text);
    logging::info(kTarget, "已应用智能数字转换");
  }
  result.full_text = replace_dict::apply_replace_dict(app.state(), result.full_text).text;
  for (TranscribeSegment& segment : result.segments) {
    segment.text = replace_dict::apply_replace_dict(app.state(), segment.text).text;
  }

  logging::info(kTarget, "==================== 文件转录完成 ====================");
  return result;
}

}  // namespace

// Matches the texts returned by transcribe_detected, so the two must change together. "未检测到有效语音内容"
// does not contain "未检测到语音", hence the second search.
CommandError transcribe_error_to_command_error(const std::string& text) {
  if (text.find("未检测到语音") != std::string::npos || text.find("未检测到有效语音") != std::string::npos) {
    return CommandError::make(4004, "error.transcribe.no_speech_detected", "未检测到语音内容");
  }
  if (text == "转录已取消") return CommandError::unknown("转录已取消");
  return CommandError::process_failed(text);
}

std::expected<MediaTranscribeResult, CommandError> transcribe_media_file_impl(AppHandle& app,
                                                                              const std::string& file_path) {
  auto result = transcribe_media_file_steps(app, file_path);
  // The decoded samples, the features and the pieces of a long file are freed by now; the
  // allocator would otherwise keep them for the life of the process.
  release_free_heap();
  return result;
}

void cancel_media_transcribe() {
  logging::info(kTarget, "用户请求取消转录");
  transcribe_cancel_flag.store(true);
}

Json supported_media_formats() {
  Json list = Json::array();
  for (std::string_view ext : kSupportedExtensions) list.push_back(std::string(ext));
  return list;
}

}  // namespace quorin::transcribe::media
