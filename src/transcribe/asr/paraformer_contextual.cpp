/*
 * Runs a recogniser that is biased towards the user's hotwords, using two ONNX models. The encoder
 * model turns hotword ids into one embedding row per hotword, and the main model takes that matrix
 * as a third input beside the speech features and their length. The embedding is cached:
 * refreshing re-reads the hotword file, encodes it and replaces the cache, while each
 * transcription takes its own copy at the start. Refreshes may overlap, so a generation number
 * decides whose result is kept. Until a refresh succeeds, a default one-row embedding is used.
 */
#include "transcribe/asr/paraformer_contextual.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/paths.h"
#include "common/quoted.h"
#include "model_cache/model_cache_detector.h"
#include "transcribe/asr/hotword_list.h"
#include "transcribe/asr/paraformer_tensors.h"
#include "transcribe/runtime/onnx_session.h"

namespace quorin::transcribe::asr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorin_lib::transcribe::paraformer_contextual";

// Guards the per-hotword trace lines, so that their text is not formatted when nobody reads it.
bool trace_enabled() { return logging::enabled(logging::Level::Trace); }

std::string shape_pair(const features::FeatureMatrix& m) { return fmt::format("({}, {})", m.rows, m.cols); }

// One of the folder's two models: its file names, log lines and error prefixes.
struct ModelFiles {
  std::string_view quantised;
  std::string_view standard;
  std::string_view quantised_line;
  std::string_view standard_line;
  std::string_view missing_prefix;
  std::string_view loading_prefix;
  // The thread count passed on when the session is created: 2 for the main model, 1 for the
  // encoder.
  int threads;
  std::string read_prefix;
  std::string options_prefix;
  std::string load_prefix;
};

const ModelFiles kMainModel{"model_quant.onnx",
                            "model.onnx",
                            "使用量化版主模型",
                            "使用标准版主模型",
                            "主模型文件不存在: ",
                            "加载主模型: ",
                            2,
                            "读取主模型失败: ",
                            "创建 backbone Session 失败: ",
                            "加载 backbone 模型失败: "};
// The encoder runs rarely and on short input; one thread keeps it out of recognition's way.
const ModelFiles kEncoderModel{"model_eb_quant.onnx",
                               "model_eb.onnx",
                               "使用量化版热词编码器",
                               "使用标准版热词编码器",
                               "热词编码器文件不存在: ",
                               "加载热词编码器: ",
                               1,
                               "读取热词编码器失败: ",
                               "创建 eb Session 失败: ",
                               "加载热词编码器失败: "};

std::expected<std::shared_ptr<runtime::SharedSession>, std::string> load_model_session(const fs::path& dir,
                                                                                       const ModelFiles& files) {
  // The choice only names a file; whether it is there is checked after the log line, so a missing
  // model gives an error with its path before ONNX Runtime is involved.
  const ModelFileChoice model = choose_model_file(dir, files.quantised, files.standard);
  logging::info(kTarget, model.quantised ? files.quantised_line : files.standard_line);
  if (!model_file_present(model.path)) return std::unexpected(std::string(files.missing_prefix) + quote(model.path));
  logging::info(kTarget, std::string(files.loading_prefix) + quote(model.path));
  return runtime::create_onnx_session(model.path, files.threads, files.read_prefix, files.options_prefix,
                                      files.load_prefix);
}

}  // namespace

// A single row, so the main model's bias input has a valid shape even when there are no hotwords.
HotwordEmbedding default_hotword_embedding() { return HotwordEmbedding(1, kHotwordEmbeddingWidth); }

// Never reports an error to the caller: a missing folder, an unreadable file and an absent file
// all become an empty list after a log line. A refresh then stores the default embedding.
std::vector<std::string> load_hotwords_from_file() {
  auto path = app_data_path(kHotwordsFileName);
  if (!path) {
    logging::warn(kTarget, "无法获取应用数据目录");
    return {};
  }
  auto hotwords = read_hotwords_file(*path);
  if (!hotwords) {
    logging::warn(kTarget, hotwords.error());
    return {};
  }
  if (!*hotwords) {
    logging::debug(kTarget, "热词文件不存在: " + quote(*path));
    return {};
  }
  logging::trace(kTarget, fmt::format("从文件加载 {} 个热词", (*hotwords)->size()));
  return std::move(**hotwords);
}

// Takes ids by value because the tensors are built over mutable spans of its vectors; these must
// stay alive and keep their size until the run is over. The result has one row per hotword row of
// the output, the closing row included.
std::expected<HotwordEmbedding, std::string> run_hotword_encoder(runtime::SharedSession& eb_session, HotwordIds ids) {
  // Held until the function returns. Being declared first, it is destroyed last, after the tensors
  // and outputs made under it.
  runtime::SharedSession::Lock lock(eb_session);
  const std::vector<std::string>& names = eb_session.input_names();
  logging::trace(kTarget, "model_eb 所有输入名称: " + quote_list(names));

  // Three usable hotwords plus the closing row give the shape (4, 10).
  const int64_t id_shape[] = {static_cast<int64_t>(ids.rows), static_cast<int64_t>(HotwordIds::kHotwordWidth)};
  auto id_tensor = runtime::tensor_over(std::span<int32_t>(ids.ids), id_shape);
  if (!id_tensor) return std::unexpected("创建热词 tensor 失败: " + id_tensor.error());
  const int64_t length_shape[] = {static_cast<int64_t>(ids.lengths.size())};
  auto length_tensor = runtime::tensor_over(std::span<int32_t>(ids.lengths), length_shape);
  if (!length_tensor) return std::unexpected("创建长度 tensor 失败: " + length_tensor.error());

  // Inputs go by position, whatever the export named them.
  std::vector<const char*> input_names;
  // Borrowed pointers: id_tensor and length_tensor keep ownership and must outlive the run.
  std::vector<const OrtValue*> inputs;
  if (names.size() >= 2) {
    logging::trace(kTarget, fmt::format("使用双输入模式: {} 和 {}", names[0], names[1]));
    input_names = {names[0].c_str(), names[1].c_str()};
    inputs = {id_tensor->get(), length_tensor->get()};
  } else if (names.size() == 1) {
    // Such a model sees only the ids; the lengths are still needed below to pick each hotword's
    // step.
    logging::trace(kTarget, "使用单输入模式: " + names[0]);
    input_names = {names[0].c_str()};
    inputs = {id_tensor->get()};
  } else {
    return std::unexpected(std::string("热词编码推理失败: 热词编码器没有输入"));
  }
  auto outputs = lock.run(input_names, inputs);
  if (!outputs) return std::unexpected("热词编码推理失败: " + outputs.error());
  if (outputs->empty()) return std::unexpected(std::string("提取 embedding 失败: 热词编码器没有输出"));

  // The view refers to the first output's data, so outputs must stay alive while the rows are
  // copied.
  auto output = runtime::view_tensor((*outputs)[0].get());
  if (!output) return std::unexpected("提取 embedding 失败: " + output.error());
  // Checked before the data is read as float below.
  if (output->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(std::string("提取 embedding 失败: 输出不是 float32 张量"));
  }
  // The three dimensions are indexed next, so any other rank has to be refused first.
  if (output->shape.size() != 3) return std::unexpected("embedding 维度错误: " + runtime::format_dims(output->shape));
  const auto max_len = static_cast<size_t>(output->shape[0]);
  const auto num_hotwords = static_cast<size_t>(output->shape[1]);
  const auto embed_dim = static_cast<size_t>(output->shape[2]);
  logging::trace(kTarget, fmt::format("热词编码器输出: max_len={}, num_hotwords={}, embed_dim={}", max_len,
                                      num_hotwords, embed_dim));
  // Each row needs the length of its hotword to find its step.
  if (num_hotwords > ids.lengths.size()) {
    return std::unexpected(fmt::format("embedding 维度错误: {}，多于输入的 {} 个热词",
                                       runtime::format_dims(output->shape), ids.lengths.size()));
  }

  const auto data = output->as<float>();
  const size_t data_len = data.size();
  HotwordEmbedding embedding(num_hotwords, embed_dim);
  for (size_t i = 0; i < num_hotwords; ++i) {
    // Clamped before the cast, since a negative length would turn into a huge size_t.
    const auto len = static_cast<size_t>(std::max(ids.lengths[i], 0));
    // Element [len, i, 0] of the time-major output [max_len, num_hotwords, embed_dim].
    const size_t start_pos = embed_dim * (i + num_hotwords * len);
    if (trace_enabled()) {
      logging::trace(
          kTarget, fmt::format("热词 {} embedding: length={}, start_pos={}, data_len={}", i, len, start_pos, data_len));
    }
    // The second bound keeps the read inside the output: for a step at or past max_len nothing is
    // copied and the row stays as it was constructed.
    for (size_t j = 0; j < embed_dim && start_pos + j < data_len; ++j) embedding.at(i, j) = data[start_pos + j];
    if (trace_enabled()) {
      // Shows at most five values, fewer if the embedding is narrower.
      const std::span<const float> row(embedding.row(i), std::min<size_t>(embed_dim, 5));
      logging::trace(kTarget, fmt::format("热词 {} embedding 前5个值: [{:.4f}]", i, fmt::join(row, ", ")));
    }
  }
  return embedding;
}

// Takes both matrices by value, so this run owns the buffers its tensors are built on and a
// concurrent refresh cannot change them.
std::expected<ParaformerOutput, std::string> run_contextual_inference(runtime::SharedSession& session,
                                                                      features::FeatureMatrix features,
                                                                      HotwordEmbedding bias_embed) {
  runtime::SharedSession::Lock lock(session);
  int32_t length = 0;
  auto speech = make_speech_tensors(features, length);
  if (!speech) return std::unexpected(speech.error());
  // The leading 1 is the batch dimension; the default embedding becomes (1, 1,
  // kHotwordEmbeddingWidth).
  const int64_t bias_shape[] = {1, static_cast<int64_t>(bias_embed.rows), static_cast<int64_t>(bias_embed.cols)};
  auto bias = runtime::tensor_over(std::span<float>(bias_embed.data), bias_shape);
  if (!bias) return std::unexpected("创建 bias tensor 失败: " + bias.error());

  // Unlike the encoder's inputs, these are given by fixed names; the names and values are paired
  // by position, so both lists must keep the same order.
  auto outputs =
      lock.run({"speech", "speech_lengths", "bias_embed"}, {speech->speech.get(), speech->lengths.get(), bias->get()});
  if (!outputs) return std::unexpected("ONNX 推理失败: " + outputs.error());
  // Called with the session lock still held, since the lock lasts until the return value is made.
  return read_recogniser_outputs(session, std::move(*outputs), "转换 logits 失败: ");
}

std::expected<std::shared_ptr<ParaformerContextualEngine>, std::string> ParaformerContextualEngine::create() {
  const std::string_view model_id = model_cache::asr_model_id(model_cache::AsrModelType::ParaformerChineseContextual);
  logging::info(kTarget, fmt::format("初始化 Paraformer Contextual 热词引擎，模型: {}", model_id));
  auto dir = model_cache::get_model_dir(model_id);
  if (!dir) return std::unexpected(dir.error());
  logging::info(kTarget, "模型目录: " + quote(*dir));

  // The front end and the hotword vocabulary load before the models, so a problem in those files
  // is reported without first loading either session.
  auto front_end = load_paraformer_front_end(*dir);
  if (!front_end) return std::unexpected(front_end.error());
  auto hotword_processor = HotwordProcessor::create(*dir);
  if (!hotword_processor) return std::unexpected(hotword_processor.error());

  auto session = load_model_session(*dir, kMainModel);
  if (!session) return std::unexpected(session.error());
  auto eb_session = load_model_session(*dir, kEncoderModel);
  if (!eb_session) return std::unexpected(eb_session.error());
  logging::info(kTarget, "热词编码器输入名称: " + quote_list((*eb_session)->input_names()));
  logging::info(kTarget, "热词编码器输出名称: " + quote_list((*eb_session)->output_names()));
  logging::info(kTarget, "✅ Paraformer Contextual 热词引擎初始化成功");

  // This list only seeds the engine's stored hotwords; the refresh below reads the file again and
  // encodes what it finds then.
  auto hotwords = load_hotwords_from_file();
  logging::debug(kTarget, fmt::format("初始化时加载 {} 个热词", hotwords.size()));
  auto engine = std::make_shared<ParaformerContextualEngine>(
      Parts{std::move(*session), std::move(*eb_session), std::move(front_end->fbank),
            std::move(front_end->feature_processor), std::move(front_end->token_decoder),
            std::move(*hotword_processor)},
      std::move(hotwords));
  // A failed first encoding is only logged: the engine then recognises without bias.
  engine->refresh_hotwords();
  return engine;
}

// Starts with the default embedding, so transcribe has a usable bias even if no refresh ever
// succeeds.
ParaformerContextualEngine::ParaformerContextualEngine(Parts parts, std::vector<std::string> hotwords)
    : parts_(std::move(parts)), hotwords_(std::move(hotwords)), bias_embed_(default_hotword_embedding()) {}

std::expected<std::string, std::string> ParaformerContextualEngine::transcribe(std::vector<float> samples,
                                                                               uint32_t sample_rate) {
  if (samples.empty()) return std::unexpected(std::string("音频数据为空"));
  // A copy taken once per call: a refresh that finishes during this recognition affects only later
  // ones.
  HotwordEmbedding bias_embed = bias_embed_.get();
  logging::trace(kTarget, "使用缓存的 bias_embed, shape: " + shape_pair(bias_embed));

  auto features = paraformer_features(parts_.fbank, parts_.feature_processor, std::move(samples), sample_rate);
  if (!features) return std::unexpected(features.error());
  // The lambda holds its own reference to the session and owns the matrices. It is mutable because
  // it moves them on into the inference.
  auto output = wait_for_blocking(
      [session = parts_.session, matrix = std::move(*features), bias = std::move(bias_embed)]() mutable {
        return run_contextual_inference(*session, std::move(matrix), std::move(bias));
      },
      "推理任务失败: ");
  if (!output) return std::unexpected(output.error());
  // The decoder gets a view of output, so output has to live until the decoding is done.
  return finish_recognised_text(parts_.token_decoder.decode(output->view(), output->token_num));
}

std::expected<HotwordEmbedding, std::string> ParaformerContextualEngine::encode_hotwords(
    const std::vector<std::string>& hotwords) const {
  // Skips the encoder, which would otherwise run on the closing row alone. A list whose entries
  // all yield no ids is not empty and does take that path.
  if (hotwords.empty()) {
    logging::debug(kTarget, "无热词，使用默认 embedding");
    return default_hotword_embedding();
  }
  HotwordIds ids = parts_.hotword_processor.process(hotwords);
  logging::trace(kTarget,
                 fmt::format("热词编码: {} 个热词，矩阵形状 ({}, {})", ids.rows, ids.rows, HotwordIds::kHotwordWidth));
  // The session is captured as a shared handle and the ids are moved in, so the task does not
  // depend on this function's locals.
  return wait_for_blocking([session = parts_.eb_session,
                            ids = std::move(ids)]() mutable { return run_hotword_encoder(*session, std::move(ids)); },
                           "热词编码任务失败: ");
}

// Loads and encodes without holding store_mutex_, so a slow encoding does not keep another refresh
// from storing its result. The mutex covers only the comparison of generations and the replacement
// of the cached values.
void ParaformerContextualEngine::refresh_hotwords() {
  // Taken before the file is read: a refresh that started later read a list at least as new.
  const uint64_t generation = ++refresh_generation_;
  std::vector<std::string> hotwords = load_hotwords_from_file();
  logging::debug(kTarget, fmt::format("刷新热词列表，共 {} 个热词", hotwords.size()));
  auto embedding = encode_hotwords(hotwords);
  // A failed encoding leaves the previous hotwords, embedding and stored generation in place, so
  // recognition goes on with the last good bias.
  if (!embedding) {
    logging::error(kTarget, "热词编码失败: " + embedding.error());
    return;
  }
  {
    std::lock_guard store(store_mutex_);
    // If refresh 2 stores first, stored_generation_ is 2; refresh 1 then finds 1 < 2 and drops its
    // older result.
    if (generation < stored_generation_) {
      logging::debug(kTarget, "热词刷新结果已过期，保留较新的热词");
      return;
    }
    // Updated under the same lock as the two values below, so the list and the embedding left
    // behind come from the same refresh.
    stored_generation_ = generation;
    hotwords_.set(std::move(hotwords));
    bias_embed_.set(std::move(*embedding));
  }
  logging::debug(kTarget, "✅ 热词刷新完成");
}

}  // namespace quorin::transcribe::asr
