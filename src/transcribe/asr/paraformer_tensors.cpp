/*
 * Converts between the recogniser's C++ data and its ONNX tensors, without copying the features or
 * the scores. On the way in, the tensors are laid over memory the caller owns; on the way out, the
 * result takes ownership of the output tensors its scores point into. Outputs are found by name
 * and checked for type and shape before a value is read, so an unsuitable model gives an error
 * message.
 */
#include "transcribe/asr/paraformer_tensors.h"

#include <memory>

#include <fmt/format.h>

namespace quorin::transcribe::asr {
namespace {

std::expected<runtime::TensorView, std::string> output_of(const runtime::SharedSession& session,
                                                          const std::vector<runtime::Value>& outputs, const char* name,
                                                          ONNXTensorElementDataType type, const char* type_name) {
  const int index = session.output_index(name);
  // A negative index means the session knows no such output; the upper bound covers a run that
  // returned fewer values than the session lists.
  if (index < 0 || static_cast<size_t>(index) >= outputs.size()) {
    return std::unexpected(fmt::format("模型没有输出 \"{}\"", name));
  }
  auto view = runtime::view_tensor(outputs[static_cast<size_t>(index)].get());
  if (!view) return std::unexpected(view.error());
  // The callers read the data through as<T>(), so the element type has to match before the view
  // leaves here.
  if (view->type != type) return std::unexpected(fmt::format("输出 \"{}\" 不是 {} 张量", name, type_name));
  return view;
}

}  // namespace

std::expected<SpeechTensors, std::string> make_speech_tensors(features::FeatureMatrix& features, int32_t& length) {
  // One recording per run, hence a batch of 1: a matrix of 93 rows and 560 columns becomes [1, 93,
  // 560], with a length of 93.
  const int64_t speech_shape[] = {1, static_cast<int64_t>(features.rows), static_cast<int64_t>(features.cols)};
  auto speech = runtime::tensor_over(std::span<float>(features.data), speech_shape);
  if (!speech) return std::unexpected("创建 feats tensor 失败: " + speech.error());
  // Written to the caller's variable because the tensor keeps pointing at it after this function
  // returns; a local would be gone by the time of the run.
  length = static_cast<int32_t>(features.rows);
  const int64_t length_shape[] = {1};
  auto lengths = runtime::tensor_over(std::span<int32_t>(&length, 1), length_shape);
  if (!lengths) return std::unexpected("创建 len tensor 失败: " + lengths.error());
  return SpeechTensors{std::move(*speech), std::move(*lengths)};
}

std::expected<ParaformerOutput, std::string> read_recogniser_outputs(const runtime::SharedSession& session,
                                                                     std::vector<runtime::Value> outputs,
                                                                     std::string_view convert_prefix) {
  auto logits = output_of(session, outputs, "logits", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, "float32");
  if (!logits) return std::unexpected("提取 logits 失败: " + logits.error());
  if (logits->shape.size() != 3) return std::unexpected("logits 维度错误: " + runtime::format_dims(logits->shape));
  ParaformerOutput out;
  out.batch = static_cast<size_t>(logits->shape[0]);
  out.positions = static_cast<size_t>(logits->shape[1]);
  out.vocab = static_cast<size_t>(logits->shape[2]);
  // The decoder indexes by these three sizes, so they must account for the data exactly: [1, 20,
  // 100] needs 2000 elements.
  if (out.batch * out.positions * out.vocab != logits->element_count) {
    return std::unexpected(fmt::format("{}形状 {} 与 {} 个元素不符", convert_prefix,
                                       runtime::format_dims(logits->shape), logits->element_count));
  }
  out.logits = logits->as<float>();

  auto token_num = output_of(session, outputs, "token_num", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, "int32");
  if (!token_num) return std::unexpected("提取 token_num 失败: " + token_num.error());
  if (token_num->element_count == 0) return std::unexpected(std::string("提取 token_num 失败: 输出没有元素"));
  // A negative count turns into a huge size_t here; TokenDecoder::decode later caps the count at
  // the number of positions.
  out.token_num = static_cast<size_t>(static_cast<int64_t>(token_num->as<int32_t>()[0]));
  // Moving the vector hands over its storage without relocating the tensors, so the span taken
  // above stays valid for as long as owner lives.
  out.owner = std::make_shared<const std::vector<runtime::Value>>(std::move(outputs));
  return out;
}

}  // namespace quorin::transcribe::asr
