/*
 * Carries a stopped recording to delivered text. enqueue_recording_job wraps the samples in a job
 * for the transcription queue, which later calls process_recording with the steps of
 * default_job_steps. A failed recognition ends the job, a failed rewrite falls back to the
 * transcript, and a failed delivery is returned after the usage has been recorded.
 */
#include "recording/recording_job.h"

#include <algorithm>

#include <fmt/format.h>

#include "ai_optimizer/ai_service.h"
#include "common/heap_trim.h"
#include "common/log.h"
#include "common/unicode.h"
#include "recording/transcribe_queue.h"
#include "text_output/output_service.h"
#include "usage_stats/usage_stats.h"

namespace quorin::recording {
namespace {

constexpr const char* kTarget = "quorin_lib::recording";

std::expected<void, std::string> output_to_focused_window(AppHandle& app, const std::string& text) {
  const Devices& devices = app.devices();
  text_output::OutputService service(*devices.clipboard, *devices.primary_selection, devices.key_simulator);
  return service.output_text(app, text);
}

}  // namespace

// Initialised by position, so the order must follow the members of JobSteps: transcribe,
// record_usage, optimize, output.
JobSteps default_job_steps() {
  return JobSteps{
      [](AppHandle& app, std::vector<float> samples, uint32_t rate) {
        return transcribe::transcribe_audio(app.state(), std::move(samples), rate);
      },
      [](AppHandle& app, uint32_t secs, uint32_t chars, uint32_t corrections) {
        return usage_stats::record_usage(app, secs, chars, corrections);
      },
      ai_optimizer::optimize_with_template,
      output_to_focused_window,
  };
}

uint32_t speaking_seconds(uint64_t code_points) {
  const double secs = static_cast<double>(code_points) / 3.5;
  // Limits the value before the cast, since converting a double outside the target's range is
  // undefined. 10 code points give 2.86 and so 2 seconds; 3 give 0.
  return static_cast<uint32_t>(std::min(secs, 4294967295.0));
}

std::expected<void, std::string> process_recording(RecordingJob job, const JobSteps& steps) {
  AppHandle& app = *job.app;
  auto result = steps.transcribe(app, std::move(job.samples), job.sample_rate);
  if (!result) return std::unexpected(result.error());
  const std::string& text = result->text;
  logging::info(kTarget, fmt::format("转录完成: {}, 替换次数: {}", text, result->replacements));

  const uint64_t chars = unicode::char_count(text);
  const uint32_t duration = speaking_seconds(chars);
  // Sent before the rewrite, so both text fields carry the plain transcript even when a template
  // is set.
  app.emit("transcribe-result", Json{{"text", text}, {"rawText", text}, {"duration", static_cast<double>(duration)}});

  std::string delivered = text;
  if (!job.template_id) {
    logging::info(kTarget, "[录音] 纯转录模式，不进行 AI 处理");
  } else if (auto optimized = steps.optimize(app, *job.template_id, text); optimized) {
    logging::info(kTarget, "[录音] AI 优化成功");
    delivered = std::move(*optimized);
  } else {
    logging::warn(kTarget, fmt::format("[录音] AI 优化失败: {}，使用原文", optimized.error()));
  }

  // The statistics file is rewritten (and synced) only once the text is out, so the paste
  // never waits for the disk; the dictation counts whether the output worked or not.
  const auto record_usage = [&] {
    // Larger counts stop at UINT32_MAX instead of wrapping to a small number.
    const auto clamp32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
    if (auto recorded = steps.record_usage(app, duration, clamp32(chars), clamp32(result->replacements)); !recorded) {
      logging::warn(kTarget, fmt::format("更新使用统计失败: {}", recorded.error()));
    }
  };
  std::expected<void, std::string> output;
  try {
    output = steps.output(app, delivered);
  } catch (...) {
    // A throwing output step still counts as a dictation; the rethrow then lets the queue's worker
    // log the exception.
    record_usage();
    throw;
  }
  if (output) {
    logging::info(kTarget, "文本输出成功");
  } else {
    logging::error(kTarget, fmt::format("文本输出失败: {}", output.error()));
  }
  record_usage();
  return output;
}

void enqueue_recording_job(AppHandle& app, std::vector<float> samples, uint32_t sample_rate,
                           std::optional<std::string> template_id) {
  // Shared ownership keeps the queued lambda copyable without copying the samples.
  auto job =
      std::make_shared<RecordingJob>(RecordingJob{&app, std::move(samples), sample_rate, std::move(template_id)});
  enqueue_transcription(kStopSource, [job]() {
    // Moves the recording out of the shared job, so the lambda can do its work only once.
    auto done = process_recording(std::move(*job), default_job_steps());
    // The recording and what its recognition freed go back once the text is out.
    release_free_heap();
    return done;
  });
}

}  // namespace quorin::recording
