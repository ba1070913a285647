/*
 * Builds a speech recogniser by model type and keeps it in a process-wide slot from which callers
 * take shared handles. Initialisation fills the slot, and until it succeeds a request for the
 * engine gets an error. Engine and type have separate locks; the writer takes the engine lock
 * first and then the type lock, while the readers take one each.
 */
#include "transcribe/asr/asr_engine_manager.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "transcribe/asr/paraformer_chinese.h"
#include "transcribe/asr/paraformer_contextual.h"
#include "transcribe/asr/paraformer_english.h"

namespace quorin::transcribe::asr {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::asr_engine_manager";

// The one process-wide slot: written once at start-up, read by every recognition.
struct AsrEngineSlot {
  std::shared_mutex engine_lock;
  AsrEngineHandle engine;
  std::shared_mutex type_lock;
  model_cache::AsrModelType loaded_model_type = model_cache::AsrModelType::ParaformerChinese;
};

AsrEngineSlot& slot() {
  // Constructed on first use; the language makes that initialisation safe against concurrent first
  // calls.
  static AsrEngineSlot s;
  return s;
}

}  // namespace

std::expected<AsrEngineHandle, std::string> create_asr_engine(model_cache::AsrModelType type) {
  switch (type) {
    case model_cache::AsrModelType::ParaformerChinese: return ParaformerChineseEngine::create();
    case model_cache::AsrModelType::ParaformerEnglish: return ParaformerEnglishEngine::create();
    case model_cache::AsrModelType::ParaformerChineseContextual: return ParaformerContextualEngine::create();
  }
  // Reached by a value that none of the cases names.
  return std::unexpected(std::string("未知的模型类型"));
}

std::expected<void, std::string> init_asr_engine(model_cache::AsrModelType type, const AsrEngineFactory& factory) {
  logging::info(kTarget, fmt::format("初始化 ASR 引擎，模型类型: {}", model_cache::asr_model_type_name(type)));
  auto engine = factory(type);
  // A failed load returns before the slot is touched, so its engine and type stay as they were.
  if (!engine) return std::unexpected(engine.error());
  AsrEngineSlot& s = slot();
  std::unique_lock engine_guard(s.engine_lock);
  s.engine = std::move(*engine);
  // Taken while the engine lock is still held: whoever obtains the new engine afterwards also
  // reads its type.
  std::unique_lock type_guard(s.type_lock);
  s.loaded_model_type = type;
  logging::info(kTarget, "ASR 引擎初始化完成");
  return {};
}

std::expected<AsrEngineHandle, std::string> get_asr_engine() {
  AsrEngineSlot& s = slot();
  std::shared_lock guard(s.engine_lock);
  if (!s.engine) return std::unexpected(std::string("ASR 引擎未初始化"));
  // Copies the handle under the lock; the copy keeps the engine alive after the lock is released.
  return s.engine;
}

model_cache::AsrModelType get_current_model_type() {
  AsrEngineSlot& s = slot();
  std::shared_lock guard(s.type_lock);
  return s.loaded_model_type;
}

void refresh_asr_engine_hotwords() {
  auto engine = get_asr_engine();
  if (!engine) {
    logging::warn(kTarget, "刷新热词失败: ASR 引擎未初始化");
    return;
  }
  // No slot lock is held from here on, so a slow refresh does not block callers that want the
  // engine.
  logging::trace(kTarget, "刷新 ASR 引擎热词缓存");
  (*engine)->refresh_hotwords();
}

}  // namespace quorin::transcribe::asr
