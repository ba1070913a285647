#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorin::transcribe::runtime {
class SharedSession;
}

namespace quorin::transcribe::punctuation {

// The CT-Transformer punctuation model. Inputs, by position: the word ids int32 [1, words]
// and their count int32 [1]; the first output holds float32 scores [1, words, classes].
// Immutable; runs from any thread take turns on the session.
class PunctuationModel {
 public:
  // Loads the model file with two intra-op threads.
  static std::expected<std::shared_ptr<const PunctuationModel>, std::string> load(const std::filesystem::path& model);

  explicit PunctuationModel(std::shared_ptr<runtime::SharedSession> session);

  // The punctuation classes of `ids` (one per id): the highest score of each row, the last
  // of equal scores. Blocking: locks the session; run it on the blocking pool.
  std::expected<std::vector<size_t>, std::string> run(std::vector<int32_t> ids) const;

  // The model's input and output names, in model order.
  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;

 private:
  std::shared_ptr<runtime::SharedSession> session_;
};

}  // namespace quorin::transcribe::punctuation
