/*
 * Runs the detector on samples sent with a command and answers with the segments as JSON. The
 * handler reads the samples and passes them to the shared engine, which the first call may have to
 * create; an error from either step becomes a CommandFailure.
 */
#include "transcribe/vad_command.h"

#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "transcribe/vad_engine.h"

namespace quorin::transcribe {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe";

CommandResult test_vad_segmentation(const std::vector<float>& samples) {
  logging::debug(kTarget, "==================== 测试 VAD 分段 ====================");
  auto engine = get_vad_engine();
  if (!engine) return std::unexpected(CommandFailure(engine.error()));
  auto segments = (*engine)->detect(samples);
  if (!segments) return std::unexpected(CommandFailure(segments.error()));
  logging::debug(kTarget, fmt::format("VAD 测试完成,检测到 {} 个语音段", segments->size()));
  Json answer = Json::array();
  // A segment from 0.6 s to 3.45 s becomes [600, 3450]; without speech the answer is an empty
  // array.
  for (const VadSegment& s : *segments) answer.push_back(Json::array({s.start_ms, s.end_ms}));
  return answer;
}

}  // namespace

void register_vad_commands(Dispatcher& d) {
  d.add("test_vad_segmentation", RunMode::Task, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(samples, std::vector<float>, ctx, "audioSamples");
    return test_vad_segmentation(samples);
  });
}

}  // namespace quorin::transcribe
