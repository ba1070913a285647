/*
 * Builds the parts of a plain Paraformer recogniser and takes one recording from samples to text.
 * Loading reads config.yaml first, because its values set up the filter bank, the frame stacking
 * and the decoder, and opens the ONNX session last. Recognition makes the feature matrix on the
 * calling thread, hands it to a blocking task that runs the model under the session lock, then
 * decodes and trims the scores. Failures travel as std::expected, so the first one ends the chain
 * with its own message.
 */
#include "transcribe/asr/paraformer_engine.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "common/quoted.h"
#include "common/runtime.h"
#include "common/unicode.h"
#include "model_cache/model_cache_detector.h"
#include "transcribe/asr/paraformer_tensors.h"
#include "transcribe/features/resample_linear.h"
#include "transcribe/runtime/model_config.h"
#include "transcribe/runtime/onnx_session.h"

namespace quorin::transcribe::asr {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kModelRate = 16000;
constexpr float kDither = 1.0f;
constexpr int kIntraOpThreads = 2;

}  // namespace

bool model_file_present(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

ModelFileChoice choose_model_file(const fs::path& model_dir, std::string_view quantised_name,
                                  std::string_view standard_name) {
  fs::path quantised = model_dir / quantised_name;
  // Only the quantised file is probed here; the standard path is returned unchecked, so
  // load_paraformer_model tests the chosen path again before opening it.
  if (model_file_present(quantised)) return {std::move(quantised), true};
  return {model_dir / standard_name, false};
}

std::expected<ParaformerFrontEnd, std::string> load_paraformer_front_end(const fs::path& model_dir) {
  auto config = runtime::load_config(model_dir / "config.yaml");
  if (!config) return std::unexpected(config.error());
  const runtime::FrontendConfig& frontend = config->frontend_conf;
  // The recognisers always dither with 1.0, whatever config.yaml says.
  auto fbank = features::FbankExtractor::create(static_cast<float>(frontend.fs), frontend.n_mels, kDither);
  if (!fbank) return std::unexpected(fbank.error());
  auto processor = features::FeatureProcessor::create(model_dir / "am.mvn", frontend.lfr_m, frontend.lfr_n);
  if (!processor) return std::unexpected(processor.error());
  // A config without predictor_bias gives 0, and the decoder then uses the model's token count
  // unreduced.
  auto decoder = TokenDecoder::create(model_dir / "tokens.json", config->model_conf.predictor_bias.value_or(0));
  if (!decoder) return std::unexpected(decoder.error());
  return ParaformerFrontEnd{std::move(*fbank), std::move(*processor), std::move(*decoder)};
}

std::expected<ParaformerModel, std::string> load_paraformer_model(const ParaformerVariant& v) {
  logging::write(v.first_line_level, v.log_target, fmt::format("{}{}", v.first_line, v.model_id));
  auto dir = model_cache::get_model_dir(v.model_id);
  if (!dir) return std::unexpected(dir.error());
  logging::write(v.detail_level, v.log_target, "模型目录: " + quote(*dir));

  auto front_end = load_paraformer_front_end(*dir);
  if (!front_end) return std::unexpected(front_end.error());

  const ModelFileChoice model = choose_model_file(*dir, "model_quant.onnx", "model.onnx");
  logging::write(v.detail_level, v.log_target, model.quantised ? "使用量化版模型" : "使用标准版模型");
  // When neither file exists, this is the standard path, and the message names it before session
  // creation is attempted.
  if (!model_file_present(model.path)) return std::unexpected("模型文件不存在: " + quote(model.path));
  logging::trace(v.log_target, "加载 ONNX 模型: " + quote(model.path));
  auto session = runtime::create_onnx_session(
      model.path, kIntraOpThreads, "读取模型文件失败: ", "创建 Session Builder 失败: ", "加载 ONNX 模型失败: ");
  if (!session) return std::unexpected(session.error());
  logging::info(v.log_target, v.success_line);
  return ParaformerModel{std::move(*session), std::move(front_end->fbank), std::move(front_end->feature_processor),
                         std::move(front_end->token_decoder)};
}

std::expected<ParaformerOutput, std::string> run_paraformer_inference(runtime::SharedSession& session,
                                                                      features::FeatureMatrix features) {
  // Declared first and so released last: the inputs are built, run and destroyed, and the outputs
  // are read, while the session is still held.
  runtime::SharedSession::Lock lock(session);
  // The input tensors refer to this variable and to features.data without copying, so both must
  // stay alive and unmoved until the run returns.
  int32_t length = 0;
  auto inputs = make_speech_tensors(features, length);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = lock.run({"speech", "speech_lengths"}, {inputs->speech.get(), inputs->lengths.get()});
  if (!outputs) return std::unexpected("ONNX 推理失败: " + outputs.error());
  return read_recogniser_outputs(session, std::move(*outputs), "转换 logits 为 Array3 失败: ");
}

std::expected<features::FeatureMatrix, std::string> paraformer_features(
    const features::FbankExtractor& fbank, const features::FeatureProcessor& feature_processor,
    std::vector<float> samples, uint32_t sample_rate) {
  if (samples.empty()) return std::unexpected(std::string("音频数据为空"));
  // A rate of 0 would make the resampling ratio infinite.
  if (sample_rate == 0) return std::unexpected(std::string("采样率无效: 0"));
  // Works on this function's own copy of the samples, so the caller's audio is untouched. One
  // second at 48000 Hz goes from 48000 samples to about 16000; audio already at 16000 Hz skips the
  // step.
  if (sample_rate != kModelRate) features::resample_linear_in_place(samples, sample_rate, kModelRate);
  // Resampling changes the sample count, so the empty check is repeated on what the extractor will
  // actually get.
  if (samples.empty()) return std::unexpected(std::string("重采样后音频数据为空"));
  return feature_processor.extract_stacked(fbank, samples);
}

std::expected<std::string, std::string> finish_recognised_text(std::string_view decoded) {
  // The trimmed text is a view into the decoder's string and is copied before returning. A result
  // of blanks alone, as from a recording with no speech, becomes an error and not an empty
  // success.
  const std::string_view text = unicode::trim(decoded);
  if (text.empty()) return std::unexpected(std::string("未识别到有效文本"));
  return std::string(text);
}

ParaformerEngine::ParaformerEngine(model_cache::AsrModelType type, ParaformerModel model)
    : type_(type), model_(std::move(model)) {}

std::expected<std::string, std::string> ParaformerEngine::transcribe(std::vector<float> samples, uint32_t sample_rate) {
  auto features = paraformer_features(model_.fbank, model_.feature_processor, std::move(samples), sample_rate);
  if (!features) return std::unexpected(features.error());

  // The task holds its own reference to the session, so the session outlives an engine
  // released while the run is still queued.
  auto output = wait_for_blocking(
      [session = model_.session, matrix = std::move(*features)]() mutable {
        // Moving the captured matrix spares a copy of the features and needs the lambda to be
        // mutable; it also means the task can run only once.
        return run_paraformer_inference(*session, std::move(matrix));
      },
      "推理任务失败: ");
  if (!output) return std::unexpected(output.error());
  // The view points into tensors owned by output, which stays in scope until decoding has produced
  // its own string.
  return finish_recognised_text(model_.token_decoder.decode(output->view(), output->token_num));
}

}  // namespace quorin::transcribe::asr
