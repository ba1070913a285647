#pragma once

#include <expected>
#include <memory>
#include <string>

#include "transcribe/asr/paraformer_engine.h"

namespace quorin::transcribe::asr {

// The English recogniser (speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx).
class ParaformerEnglishEngine final : public ParaformerEngine {
 public:
  static const ParaformerVariant kVariant;

  // Loads the model folder from the model cache.
  static std::expected<std::shared_ptr<ParaformerEnglishEngine>, std::string> create();

  explicit ParaformerEnglishEngine(ParaformerModel model)
      : ParaformerEngine(model_cache::AsrModelType::ParaformerEnglish, std::move(model)) {}
};

}  // namespace quorin::transcribe::asr
