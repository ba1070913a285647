/*
 * Wraps the ONNX session of the voice-activity model. init_vad_caches makes the state for the
 * first chunk; run_chunk feeds a chunk together with the caches and returns the scores with the
 * caches for the next one. VadModel itself remembers nothing between runs, so a caller must pass
 * the caches of each result to the following call, or the model loses its context. Runs on the
 * session are serialised by its lock.
 */
#include "transcribe/vad/vad_model.h"

#include <fmt/format.h>

#include "transcribe/runtime/onnx_session.h"

namespace quorin::transcribe::vad {
namespace {

// Entry n here, entry n of kCacheOutputs and element n of VadCaches belong together; reordering
// one alone would feed a state to the wrong input.
constexpr const char* kCacheInputs[4] = {"in_cache0", "in_cache1", "in_cache2", "in_cache3"};
constexpr const char* kCacheOutputs[4] = {"out_cache0", "out_cache1", "out_cache2", "out_cache3"};
constexpr int64_t kCacheShape[4] = {1, 128, 19, 1};

// The output `name` of a finished run, copied out as an owned float array of `rank` dims.
std::expected<VadArray, std::string> read_output(const runtime::SharedSession& session,
                                                 const std::vector<runtime::Value>& outputs, const std::string& name,
                                                 size_t rank) {
  // Looked up by name, so the order of the outputs in the model file does not matter.
  const int index = session.output_index(name);
  if (index < 0 || static_cast<size_t>(index) >= outputs.size()) {
    return std::unexpected(fmt::format("提取 {} 失败: 模型没有这个输出", name));
  }
  auto view = runtime::view_tensor(outputs[static_cast<size_t>(index)].get());
  if (!view) return std::unexpected(fmt::format("提取 {} 失败: {}", name, view.error()));
  if (view->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(fmt::format("提取 {} 失败: 元素类型不是 float32", name));
  }
  if (view->shape.size() != rank) {
    return std::unexpected(fmt::format("{} 维度错误: {}", name, runtime::format_dims(view->shape)));
  }
  const auto data = view->as<float>();
  // Copied because the view points into `outputs`, which run_chunk destroys when it returns.
  return VadArray{view->shape, std::vector<float>(data.begin(), data.end())};
}

}  // namespace

VadCaches init_vad_caches() {
  VadCaches caches;
  for (auto& cache : caches) {
    cache.shape.assign(std::begin(kCacheShape), std::end(kCacheShape));
    // The element count must equal the product of kCacheShape, 1 * 128 * 19 * 1 = 2432.
    cache.data.assign(128 * 19, 0.0f);
  }
  return caches;
}

std::expected<std::shared_ptr<const VadModel>, std::string> VadModel::load(const std::filesystem::path& model) {
  auto session = runtime::create_onnx_session(
      model, 2, "读取 VAD 模型文件失败: ", "创建 Session Builder 失败: ", "加载 VAD ONNX 模型失败: ");
  if (!session) return std::unexpected(session.error());
  return std::make_shared<const VadModel>(std::move(*session));
}

VadModel::VadModel(std::shared_ptr<runtime::SharedSession> session) : session_(std::move(session)) {}

std::expected<VadChunkOutput, std::string> VadModel::run_chunk(features::FeatureMatrix chunk, VadCaches caches) const {
  // Held until the return, so copying the outputs is covered too. Detections running at the same
  // time may alternate chunk by chunk without mixing, since each brings its own caches.
  runtime::SharedSession::Lock lock(*session_);
  const int64_t speech_shape[3] = {1, static_cast<int64_t>(chunk.rows), static_cast<int64_t>(chunk.cols)};
  // The span points into `chunk`, which this call owns; it must stay alive and unchanged until the
  // run has finished. The same goes for the caches below.
  auto speech = runtime::tensor_over(std::span<float>(chunk.data), std::span<const int64_t>(speech_shape));
  if (!speech) return std::unexpected("创建 feats tensor 失败: " + speech.error());

  std::vector<runtime::Value> cache_values;
  for (size_t n = 0; n < caches.size(); ++n) {
    auto value = runtime::tensor_over(std::span<float>(caches[n].data), std::span<const int64_t>(caches[n].shape));
    if (!value) return std::unexpected(fmt::format("创建 cache{} 失败: {}", n, value.error()));
    cache_values.push_back(std::move(*value));
  }

  // Names and values are matched by position, so both lists must grow in step.
  std::vector<const char*> names = {"speech"};
  std::vector<const OrtValue*> inputs = {speech->get()};
  for (size_t n = 0; n < cache_values.size(); ++n) {
    names.push_back(kCacheInputs[n]);
    inputs.push_back(cache_values[n].get());
  }
  auto outputs = lock.run(names, inputs);
  if (!outputs) return std::unexpected("VAD ONNX 推理失败: " + outputs.error());

  VadChunkOutput result;
  auto logits = read_output(*session_, *outputs, "logits", 3);
  if (!logits) return std::unexpected(logits.error());
  result.logits = std::move(*logits);
  for (size_t n = 0; n < 4; ++n) {
    auto cache = read_output(*session_, *outputs, kCacheOutputs[n], 4);
    if (!cache) return std::unexpected(cache.error());
    result.caches[n] = std::move(*cache);
  }
  return result;
}

// Asks the session for the declared shape without running the model. Any failure gives 0, so a
// caller must read 0 as unknown and not as a model without classes.
size_t VadModel::declared_class_count() const {
  const int index = session_->output_index("logits");
  if (index < 0) return 0;
  runtime::SharedSession::Lock lock(*session_);
  OrtTypeInfo* raw = nullptr;
  if (OrtStatus* s = runtime::api().SessionGetOutputTypeInfo(lock.session(), static_cast<size_t>(index), &raw)) {
    runtime::take_error(s);
    return 0;
  }
  runtime::Ptr<OrtTypeInfo> info(raw);
  // Points into `info` and is not released on its own, so `info` has to outlive its use.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (OrtStatus* s = runtime::api().CastTypeInfoToTensorInfo(info.get(), &tensor); s || !tensor) {
    if (s) runtime::take_error(s);
    return 0;
  }
  size_t rank = 0;
  if (OrtStatus* s = runtime::api().GetDimensionsCount(tensor, &rank)) {
    runtime::take_error(s);
    return 0;
  }
  if (rank != 3) return 0;
  int64_t dims[3] = {0, 0, 0};
  if (OrtStatus* s = runtime::api().GetDimensions(tensor, dims, 3)) {
    runtime::take_error(s);
    return 0;
  }
  // ONNX Runtime reports a dimension without a fixed size as -1, which also becomes 0 here.
  return dims[2] > 0 ? static_cast<size_t>(dims[2]) : 0;
}

}  // namespace quorin::transcribe::vad
