/*
 * Binds the transcription command names to their handlers: model choice, engine status, speech
 * segmentation, hotwords and media files. A handler reads its arguments from the context, calls
 * the module that does the work, and answers with Json or with a CommandFailure carrying that
 * module's error. Commands that only act answer null. The run mode beside each name has to suit
 * the handler's body, so a handler that gains long work needs another mode.
 */
#include "transcribe/transcribe_commands.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/runtime.h"
#include "core/app_state.h"
#include "model_cache/asr_model_type.h"
#include "model_cache/model_cache_detector.h"
#include "settings/ui_settings.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/asr/hotword_list.h"
#include "transcribe/media/file_transcribe_command.h"
#include "transcribe/vad/vad_engine.h"

namespace quorin::transcribe {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::asr_model_command";
constexpr const char* kVadTarget = "quorin_lib::transcribe";

// Saves the choice for the next start; the loaded recogniser stays as it is.
std::expected<void, std::string> save_model_type(model_cache::AsrModelType type) {
  // The whole settings record is loaded, one field is changed and everything is written back, so
  // the other settings keep their loaded values.
  settings::UiSettings settings = settings::load_ui_settings();
  settings.asr_model_type = std::string(model_cache::asr_model_type_name(type));
  if (auto saved = settings::save_ui_settings(settings); !saved) return std::unexpected(saved.error());
  logging::info(kTarget, fmt::format("ASR 模型类型已保存: {}，重启后生效", model_cache::asr_model_type_name(type)));
  return {};
}

// Every failure, an unknown home folder included, reads as not downloaded.
bool is_downloaded(const std::optional<std::filesystem::path>& base, model_cache::AsrModelType type) {
  // The base is tested first because an empty optional must not be dereferenced.
  return base && model_cache::is_model_cached(*base, model_cache::asr_model_id(type));
}

Json available_models() {
  // One folder lookup serves the whole list. Without a base folder each model is still listed,
  // with isDownloaded false.
  const auto base = model_cache::model_cache_base_dir();
  Json list = Json::array();
  for (model_cache::AsrModelType type : model_cache::kAllAsrModelTypes) {
    Json info = Json::object();
    info["modelType"] = to_json(type);
    info["displayName"] = std::string(model_cache::asr_model_type_display_name(type));
    info["isDownloaded"] = is_downloaded(base, type);
    list.push_back(std::move(info));
  }
  return list;
}

// The error key is present in all three states and null unless the engine failed, so a caller can
// read it without testing for it. The switch has no default: a new kind needs its own case, or the
// answer would be an empty object.
Json engine_status(const AsrEngineStatus& status) {
  Json answer = Json::object();
  switch (status.kind) {
    case AsrEngineStatus::Kind::Loading:
      answer["status"] = "loading";
      answer["error"] = nullptr;
      break;
    case AsrEngineStatus::Kind::Ready:
      answer["status"] = "ready";
      answer["error"] = nullptr;
      break;
    case AsrEngineStatus::Kind::Error:
      answer["status"] = "error";
      answer["error"] = status.error;
      break;
  }
  return answer;
}

// Getting the engine and running the detection can each fail, and either error goes to the caller
// as it is.
CommandResult test_vad_segmentation(const std::vector<float>& samples) {
  logging::debug(kVadTarget, "==================== 测试 VAD 分段 ====================");
  auto engine = vad::get_vad_engine();
  if (!engine) return std::unexpected(CommandFailure(engine.error()));
  auto segments = (*engine)->detect(samples);
  if (!segments) return std::unexpected(CommandFailure(segments.error()));
  logging::debug(kVadTarget, fmt::format("VAD 测试完成,检测到 {} 个语音段", segments->size()));
  // Starts as an array, so samples without speech give [] and not null. Each segment is a pair of
  // start and end in milliseconds: one from 120 to 900 gives [[120,900]].
  Json answer = Json::array();
  for (const vad::VadSegment& s : *segments) answer.push_back(Json::array({s.start_ms, s.end_ms}));
  return answer;
}

}  // namespace

// The command and argument names are what callers send, so changing one here means changing the
// callers too.
void register_commands(Dispatcher& d) {
  d.add("set_asr_model_type", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(model_type, model_cache::AsrModelType, ctx, "modelType");
    if (auto saved = save_model_type(model_type); !saved) return std::unexpected(CommandFailure(saved.error()));
    return Json(nullptr);
  });
  d.add("is_asr_model_downloaded", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(model_type, model_cache::AsrModelType, ctx, "modelType");
    // A model that cannot be found answers false, not a failure.
    return Json(is_downloaded(model_cache::model_cache_base_dir(), model_type));
  });
  d.add("get_current_asr_model_type", RunMode::Task,
        [](CommandContext&) -> CommandResult { return to_json(asr::get_current_model_type()); });
  d.add("get_available_asr_models", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return available_models(); });
  // Reads the status held in the application state; asking for it does not start a load.
  d.add("get_asr_engine_status", RunMode::Direct,
        [](CommandContext& ctx) -> CommandResult { return engine_status(ctx.state().asr_engine_status.get()); });
  // The detection over the whole sample list runs inside the handler, hence the blocking mode.
  d.add("test_vad_segmentation", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(samples, std::vector<float>, ctx, "audioSamples");
    return test_vad_segmentation(samples);
  });
  d.add("get_hotwords", RunMode::Direct, [](CommandContext&) -> CommandResult {
    auto hotwords = asr::get_hotwords();
    if (!hotwords) return std::unexpected(CommandFailure(hotwords.error()));
    return Json(*hotwords);
  });
  d.add("save_hotwords", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(hotwords, std::vector<std::string>, ctx, "hotwords");
    // Saving comes before the refresh, and a failed save returns here, so no refresh is started
    // for a list that was not stored. A null answer means the list is saved, not that the
    // recogniser already uses it.
    if (auto saved = asr::save_hotwords(hotwords); !saved) return std::unexpected(CommandFailure(saved.error()));
    // The recogniser re-encodes the list in the background (the encoder is blocking work);
    // the command does not wait for it.
    rt::spawn_blocking_detached(asr::refresh_asr_engine_hotwords);
    return Json(nullptr);
  });
  // Decodes and recognises a whole file: its body blocks from start to end.
  d.add("transcribe_media_file", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(file_path, std::string, ctx, "filePath");
    auto result = media::transcribe_media_file_impl(ctx.app, file_path);
    if (!result) return std::unexpected(CommandFailure(result.error()));
    return media::to_json(*result);
  });
  // The answer is null in either case, so a caller cannot tell from it whether a transcription was
  // running.
  d.add("cancel_media_transcribe", RunMode::Direct, [](CommandContext&) -> CommandResult {
    media::cancel_media_transcribe();
    return Json(nullptr);
  });
  d.add("get_supported_media_formats", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return media::supported_media_formats(); });
}

}  // namespace quorin::transcribe
