#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model_cache/asr_model_type.h"

namespace quorin::transcribe::asr {

// A loaded speech recogniser. Shared through handles; destroyed with the last one.
class AsrEngine {
 public:
  virtual ~AsrEngine() = default;
  virtual model_cache::AsrModelType model_type() const = 0;
  // Mono samples in [-1, 1] at `sample_rate` Hz -> the recognised text. Synchronous; call
  // it from a task, never from the event-loop thread.
  virtual std::expected<std::string, std::string> transcribe(std::vector<float> samples, uint32_t sample_rate) = 0;
  // Re-reads the user's hotwords; failures are handled and logged inside the engine.
  virtual void refresh_hotwords() = 0;
};

using AsrEngineHandle = std::shared_ptr<AsrEngine>;

// Builds the recogniser of `type` from the model cache.
std::expected<AsrEngineHandle, std::string> create_asr_engine(model_cache::AsrModelType type);

using AsrEngineFactory = std::function<std::expected<AsrEngineHandle, std::string>(model_cache::AsrModelType)>;

// Loads the recogniser and publishes it; called once per run by the engine start-up task.
// Loading happens before any lock is taken, so readers wait only for the exchange.
std::expected<void, std::string> init_asr_engine(model_cache::AsrModelType type,
                                                 const AsrEngineFactory& factory = create_asr_engine);

// The loaded recogniser, or "ASR 引擎未初始化".
std::expected<AsrEngineHandle, std::string> get_asr_engine();

// The type of the loaded recogniser; ParaformerChinese until one is loaded.
model_cache::AsrModelType get_current_model_type();

// Asks the loaded recogniser to re-read the hotwords (started after the hotword list is saved).
void refresh_asr_engine_hotwords();

}  // namespace quorin::transcribe::asr
