#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/runtime.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/asr/token_decoder.h"
#include "transcribe/features/fbank_extractor.h"
#include "transcribe/features/feature_processor.h"

namespace quorin::transcribe::runtime {
class SharedSession;
}

// The common body of the plain Paraformer recognisers: the Chinese and the English engine
// differ only in the constants of their `ParaformerVariant`.
namespace quorin::transcribe::asr {

// What tells one plain recogniser from the other.
struct ParaformerVariant {
  std::string_view model_id;
  std::string_view log_target;
  std::string_view first_line;  // followed by the model id
  logging::Level first_line_level;
  logging::Level detail_level;  // the folder line and the model-variant line
  std::string_view success_line;
};

// Everything an engine keeps after construction. The session stays opaque here: only the
// sources that run it see ONNX Runtime.
struct ParaformerModel {
  std::shared_ptr<runtime::SharedSession> session;
  features::FbankExtractor fbank;
  features::FeatureProcessor feature_processor;
  TokenDecoder token_decoder;
};

// Reads config.yaml, am.mvn, tokens.json and the recognition model (model_quant.onnx when
// present, else model.onnx) from the variant's folder of the model cache.
std::expected<ParaformerModel, std::string> load_paraformer_model(const ParaformerVariant& variant);

// The parts of a recogniser that config.yaml, am.mvn and tokens.json of its folder make.
struct ParaformerFrontEnd {
  features::FbankExtractor fbank;
  features::FeatureProcessor feature_processor;
  TokenDecoder token_decoder;
};
std::expected<ParaformerFrontEnd, std::string> load_paraformer_front_end(const std::filesystem::path& model_dir);

// True when the file's metadata can be read: what "the model file exists" means here.
bool model_file_present(const std::filesystem::path& path);

// The quantised model file of a folder when present, else the standard one (which may be
// missing: the caller checks).
struct ModelFileChoice {
  std::filesystem::path path;
  bool quantised = false;
};
ModelFileChoice choose_model_file(const std::filesystem::path& model_dir, std::string_view quantised_name,
                                  std::string_view standard_name);

// The scores of one model run, read in place from the model's output, and the token count.
struct ParaformerOutput {
  std::shared_ptr<const void> owner;  // the model's output tensors, which `logits` points into
  std::span<const float> logits;
  size_t batch = 0;
  size_t positions = 0;
  size_t vocab = 0;
  size_t token_num = 0;

  LogitsView view() const { return {logits, batch, positions, vocab}; }
};

// One run of the recogniser over a T x D feature matrix. Blocks: call it on the blocking
// pool. Holds the session lock for the whole run.
std::expected<ParaformerOutput, std::string> run_paraformer_inference(runtime::SharedSession& session,
                                                                      features::FeatureMatrix features);

// Runs `work` (which returns a std::expected<T, std::string>) as blocking work: in line on
// the blocking pool, where recognition runs. Work that ends abnormally or is dropped gives
// `task_prefix` and the reason.
template <class F>
auto wait_for_blocking(F work, std::string_view task_prefix) -> std::invoke_result_t<F> {
  try {
    return rt::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(task_prefix) + e.what());
  }
}

// Resampling to 16 kHz, filter bank, LFR stacking and CMVN: the model's input matrix.
std::expected<features::FeatureMatrix, std::string> paraformer_features(
    const features::FbankExtractor& fbank, const features::FeatureProcessor& feature_processor,
    std::vector<float> samples, uint32_t sample_rate);

// The decoded text trimmed, or "未识别到有效文本" when nothing is left.
std::expected<std::string, std::string> finish_recognised_text(std::string_view decoded);

// Builds the engine type `Engine` from the folder of its `kVariant`.
template <class Engine>
std::expected<std::shared_ptr<Engine>, std::string> create_paraformer_engine() {
  auto model = load_paraformer_model(Engine::kVariant);
  if (!model) return std::unexpected(model.error());
  return std::make_shared<Engine>(std::move(*model));
}

// A plain recogniser: features on the calling thread, the model run on the blocking pool.
class ParaformerEngine : public AsrEngine {
 public:
  ParaformerEngine(model_cache::AsrModelType type, ParaformerModel model);

  model_cache::AsrModelType model_type() const override { return type_; }
  std::expected<std::string, std::string> transcribe(std::vector<float> samples, uint32_t sample_rate) override;
  // These models take no hotwords.
  void refresh_hotwords() override {}

 private:
  model_cache::AsrModelType type_;
  ParaformerModel model_;
};

}  // namespace quorin::transcribe::asr
