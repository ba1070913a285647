/*
 * Supplies the constants that make the shared Paraformer loader build the English recogniser.
 */
#include "transcribe/asr/paraformer_english.h"

#include "model_cache/model_cache_detector.h"

namespace quorin::transcribe::asr {

// The loader appends the model id straight after first_line, so that text has to end with its own
// separator.
const ParaformerVariant ParaformerEnglishEngine::kVariant{
    .model_id = model_cache::asr_model_id(model_cache::AsrModelType::ParaformerEnglish),
    .log_target = "quorin_lib::transcribe::paraformer_english",
    .first_line = "初始化 Paraformer 英文引擎，模型: ",
    .first_line_level = logging::Level::Info,
    .detail_level = logging::Level::Info,
    .success_line = "✅ Paraformer 英文引擎初始化成功",
};

std::expected<std::shared_ptr<ParaformerEnglishEngine>, std::string> ParaformerEnglishEngine::create() {
  return create_paraformer_engine<ParaformerEnglishEngine>();
}

}  // namespace quorin::transcribe::asr
