/*
 * Registers the commands that read or change the choice of speech recognition model and report the
 * engine's state. Choosing a model only rewrites the stored UI settings, while the engine status
 * is taken from the shared application state. Download answers come from the model cache, which is
 * asked again on each call. The lambdas parse arguments and wrap errors; the helpers above them
 * build the JSON.
 */
#include "transcribe/asr_model_command.h"

#include <fmt/format.h>

#include "app_state.h"
#include "common/log.h"
#include "hotkey/ui_settings.h"
#include "model_cache/model_cache_detector.h"
#include "transcribe/asr_engine_manager.h"
#include "transcribe/asr_model_type.h"

namespace quorin::transcribe {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::asr_model_command";

// Saves the choice for the next start; the loaded recogniser stays as it is.
std::expected<void, std::string> save_model_type(AsrModelType type) {
  // All settings are loaded, one field is changed and the whole set is written back, so the other
  // fields keep the values just read.
  UiSettings settings = load_ui_settings();
  settings.asr_model_type = std::string(asr_model_type_name(type));
  if (auto saved = save_ui_settings(settings); !saved) return std::unexpected(saved.error());
  logging::info(kTarget, fmt::format("ASR 模型类型已保存: {}，重启后生效", asr_model_type_name(type)));
  return {};
}

// Every failure, an unknown home folder included, reads as not downloaded.
bool is_downloaded(const std::optional<std::filesystem::path>& base, AsrModelType type) {
  // The test of `base` comes first because dereferencing an empty optional is undefined.
  return base && model_cache::is_model_cached(*base, model_cache::asr_model_id(type));
}

Json available_models() {
  // Looked up once for the whole list. Without a base folder every model is still listed, with
  // isDownloaded false.
  const auto base = model_cache::model_cache_base_dir();
  Json list = Json::array();
  for (AsrModelType type : kAllAsrModelTypes) {
    Json info = Json::object();
    info["modelType"] = to_json(type);
    info["displayName"] = std::string(asr_model_type_display_name(type));
    info["isDownloaded"] = is_downloaded(base, type);
    list.push_back(std::move(info));
  }
  return list;
}

// Both keys are present in each of the three states, so a reader need not test for a missing
// "error"; it is null unless the kind is Error.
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

}  // namespace

void register_commands(Dispatcher& d) {
  d.add("set_asr_model_type", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(model_type, AsrModelType, ctx, "modelType");
    if (auto saved = save_model_type(model_type); !saved) return std::unexpected(CommandFailure(saved.error()));
    return Json(nullptr);
  });
  d.add("is_asr_model_downloaded", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(model_type, AsrModelType, ctx, "modelType");
    return Json(is_downloaded(model_cache::model_cache_base_dir(), model_type));
  });
  d.add("get_current_asr_model_type", RunMode::Task,
        [](CommandContext&) -> CommandResult { return to_json(get_current_model_type()); });
  d.add("get_available_asr_models", RunMode::Direct, [](CommandContext&) -> CommandResult { return available_models(); });
  d.add("get_asr_engine_status", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    return engine_status(ctx.state().asr_engine_status.get());
  });
}

}  // namespace quorin::transcribe
