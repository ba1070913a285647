/*
 * Runs the punctuation model over a list of word ids and returns the best scoring class for each
 * output row. run takes the session lock, wraps the ids and their count as two tensors, checks the
 * type and shape of the scores and picks the highest in each row. The session is the only state
 * and is shared by concurrent calls; a model or an output of the wrong form comes back as error
 * text.
 */
#include "transcribe/punctuation/punctuation_model.h"

#include <fmt/format.h>

#include "transcribe/runtime/onnx_session.h"

namespace quorin::transcribe::punctuation {

std::expected<std::shared_ptr<const PunctuationModel>, std::string> PunctuationModel::load(
    const std::filesystem::path& model) {
  auto session = runtime::create_onnx_session(
      model, 2, "读取标点模型文件失败: ", "创建 Session Builder 失败: ", "加载标点模型失败: ");
  if (!session) return std::unexpected(session.error());
  return std::make_shared<const PunctuationModel>(std::move(*session));
}

PunctuationModel::PunctuationModel(std::shared_ptr<runtime::SharedSession> session) : session_(std::move(session)) {}

const std::vector<std::string>& PunctuationModel::input_names() const { return session_->input_names(); }
const std::vector<std::string>& PunctuationModel::output_names() const { return session_->output_names(); }

std::expected<std::vector<size_t>, std::string> PunctuationModel::run(std::vector<int32_t> ids) const {
  // Held until run returns, so the scores are also read under it and calls on one session follow
  // one another.
  runtime::SharedSession::Lock lock(*session_);
  const auto& inputs = session_->input_names();
  const auto& outputs = session_->output_names();
  if (inputs.size() < 2 || outputs.empty()) {
    return std::unexpected(fmt::format("标点模型推理失败: 模型需要两个输入和一个输出，实际输入 {} 个、输出 {} 个",
                                       inputs.size(), outputs.size()));
  }
  const int64_t n = static_cast<int64_t>(ids.size());
  // One text with n ids. ids and length live until the end of the call, so tensors laid over their
  // memory stay usable during the run.
  const int64_t text_shape[2] = {1, n};
  auto text = runtime::tensor_over(std::span<int32_t>(ids), std::span<const int64_t>(text_shape));
  if (!text) return std::unexpected("创建 text tensor 失败: " + text.error());
  int32_t length = static_cast<int32_t>(n);
  const int64_t length_shape[1] = {1};
  auto len = runtime::tensor_over(std::span<int32_t>(&length, 1), std::span<const int64_t>(length_shape));
  if (!len) return std::unexpected("创建 len tensor 失败: " + len.error());

  auto results = lock.run({inputs[0].c_str(), inputs[1].c_str()}, {text->get(), len->get()});
  if (!results) return std::unexpected("标点模型推理失败: " + results.error());

  const std::string& name = outputs[0];
  auto view = runtime::view_tensor((*results)[0].get());
  if (!view) return std::unexpected(fmt::format("提取 {} 失败: {}", name, view.error()));
  if (view->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(fmt::format("提取 {} 失败: 元素类型不是 float32", name));
  }
  if (view->shape.size() != 3) return std::unexpected("punc_logits 维度错误: " + runtime::format_dims(view->shape));
  const auto rows = static_cast<size_t>(view->shape[1]);
  const auto classes = static_cast<size_t>(view->shape[2]);
  const auto scores = view->as<float>();
  // Ensures that the rows read below lie inside the data: 3 rows of 6 classes need 18 values.
  if (scores.size() < rows * classes) {
    return std::unexpected(
        fmt::format("转换 logits 失败: 数据只有 {} 个值，需要 {} 个", scores.size(), rows * classes));
  }
  std::vector<size_t> marks;
  marks.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    // Scores lie row after row. A row of 0.1, 0.7, 0.7 moves best from 0 to 1 and then to 2.
    const float* row = scores.data() + r * classes;
    size_t best = 0;
    // A later equal score wins, as does anything against a best that is not a number.
    for (size_t c = 1; c < classes; ++c)
      if (!(row[best] > row[c])) best = c;
    marks.push_back(best);
  }
  // The number of rows is not compared with the number of ids here; BatchedPunctuation::add checks
  // it against its words.
  return marks;
}

}  // namespace quorin::transcribe::punctuation
