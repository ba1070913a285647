/*
 * Holds the process's current speech recogniser and hands it to callers on any thread.
 * init_asr_engine builds an engine through the given factory and publishes it with its type; until
 * that succeeds, get_asr_engine returns an error. Readers take shared locks just long enough to
 * copy a value, so recognition and hotword refreshes run outside them.
 */
#include "transcribe/asr_engine_manager.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "transcribe/paraformer_chinese.h"
#include "transcribe/paraformer_contextual.h"
#include "transcribe/paraformer_english.h"

namespace quorin {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::asr_engine_manager";

// The one process-wide slot: written once at start-up, read by every recognition.
struct AsrEngineSlot {
  // Guards engine alone; the type has its own lock, so asking for the type does not wait on
  // readers of the engine.
  std::shared_mutex engine_lock;
  AsrEngineHandle engine;
  std::shared_mutex type_lock;
  // Also what get_current_model_type reports before the first successful initialisation.
  AsrModelType loaded_model_type = AsrModelType::ParaformerChinese;
};

AsrEngineSlot& slot() {
  // Built on first use; C++ makes that initialisation thread-safe.
  static AsrEngineSlot s;
  return s;
}

}  // namespace

std::expected<AsrEngineHandle, std::string> create_asr_engine(AsrModelType type) {
  switch (type) {
    case AsrModelType::ParaformerChinese: return transcribe::ParaformerChineseEngine::create();
    case AsrModelType::ParaformerEnglish: return transcribe::ParaformerEnglishEngine::create();
    case AsrModelType::ParaformerChineseContextual: return transcribe::ParaformerContextualEngine::create();
  }
  return std::unexpected(std::string("未知的模型类型"));
}

std::expected<void, std::string> init_asr_engine(AsrModelType type, const AsrEngineFactory& factory) {
  logging::info(kTarget, fmt::format("初始化 ASR 引擎，模型类型: {}", asr_model_type_name(type)));
  // Runs before a lock is taken, so a slow model load does not hold up readers, and a failure
  // leaves the previous engine and type in place.
  auto engine = factory(type);
  if (!engine) return std::unexpected(engine.error());
  AsrEngineSlot& s = slot();
  std::unique_lock engine_guard(s.engine_lock);
  s.engine = std::move(*engine);
  // Taken while the engine lock is still held, so two initialisations cannot leave one's engine
  // beside the other's type.
  std::unique_lock type_guard(s.type_lock);
  s.loaded_model_type = type;
  logging::info(kTarget, "ASR 引擎初始化完成");
  return {};
}

std::expected<AsrEngineHandle, std::string> get_asr_engine() {
  AsrEngineSlot& s = slot();
  std::shared_lock guard(s.engine_lock);
  if (!s.engine) return std::unexpected(std::string("ASR 引擎未初始化"));
  // Returns a copy of the handle made under the lock; the caller goes on using it after the lock
  // is released.
  return s.engine;
}

AsrModelType get_current_model_type() {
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
  logging::trace(kTarget, "刷新 ASR 引擎热词缓存");
  (*engine)->refresh_hotwords();
}

}  // namespace quorin
