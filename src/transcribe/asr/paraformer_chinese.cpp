/*
 * Supplies the Chinese engine's model id, log target, messages and log levels as a constant
 * description, and leaves the loading itself to the shared create_paraformer_engine template,
 * which is instantiated for this class.
 */
#include "transcribe/asr/paraformer_chinese.h"

#include "model_cache/model_cache_detector.h"

namespace quorin::transcribe::asr {

const ParaformerVariant ParaformerChineseEngine::kVariant{
    .model_id = model_cache::asr_model_id(model_cache::AsrModelType::ParaformerChinese),
    .log_target = "quorin_lib::transcribe::paraformer_chinese",
    .first_line = "初始化 Paraformer 中文引擎，模型: ",
    .first_line_level = logging::Level::Debug,
    .detail_level = logging::Level::Trace,
    .success_line = "✅ Paraformer 中文引擎初始化成功",
};

std::expected<std::shared_ptr<ParaformerChineseEngine>, std::string> ParaformerChineseEngine::create() {
  return create_paraformer_engine<ParaformerChineseEngine>();
}

}  // namespace quorin::transcribe::asr
