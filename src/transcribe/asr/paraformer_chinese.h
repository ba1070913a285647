#pragma once

#include <expected>
#include <memory>
#include <string>

#include "transcribe/asr/paraformer_engine.h"

namespace quorin::transcribe::asr {

// The Chinese recogniser (speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx).
class ParaformerChineseEngine final : public ParaformerEngine {
 public:
  static const ParaformerVariant kVariant;

  // Loads the model folder from the model cache.
  static std::expected<std::shared_ptr<ParaformerChineseEngine>, std::string> create();

  explicit ParaformerChineseEngine(ParaformerModel model)
      : ParaformerEngine(model_cache::AsrModelType::ParaformerChinese, std::move(model)) {}
};

}  // namespace quorin::transcribe::asr
