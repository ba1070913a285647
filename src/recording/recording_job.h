#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "transcribe/pipeline.h"

// What happens to one recording after the user stopped it: recognition, the result event,
// the optional rewrite by a prompt template's AI service, the delivery of the text into the
// focused application, and then the usage statistics (also after a failed delivery). Runs on the transcription queue's
// worker thread, where it may block.
namespace quorin::recording {

inline constexpr const char* kStopSource = "recording.stop_recording_internal";

struct RecordingJob {
  AppHandle* app = nullptr;  // the application outlives every job
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  std::optional<std::string> template_id;
};

// The steps the job calls, replaceable in tests.
struct JobSteps {
  std::function<std::expected<transcribe::TranscribeResult, std::string>(AppHandle&, std::vector<float>, uint32_t)>
      transcribe;
  std::function<std::expected<void, std::string>(AppHandle&, uint32_t secs, uint32_t chars, uint32_t corrections)>
      record_usage;
  // The template's AI rewrite of the transcript, or the error that keeps the transcript.
  std::function<std::expected<std::string, std::string>(AppHandle&, const std::string& template_id,
                                                        const std::string& text)>
      optimize;
  std::function<std::expected<void, std::string>(AppHandle&, const std::string& text)> output;
};

// The real steps: the recognition pipeline, the usage statistics, the template step and
// the text output into the focused window.
JobSteps default_job_steps();

// The estimated speaking time of a transcript: its code points / 3.5, truncated, within
// the range of an unsigned 32-bit number.
uint32_t speaking_seconds(uint64_t code_points);

std::expected<void, std::string> process_recording(RecordingJob job, const JobSteps& steps);

// Queues the job on the transcription queue under kStopSource.
void enqueue_recording_job(AppHandle& app, std::vector<float> samples, uint32_t sample_rate,
                           std::optional<std::string> template_id);

}  // namespace quorin::recording
