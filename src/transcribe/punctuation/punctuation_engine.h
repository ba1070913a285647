#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorin::transcribe::punctuation {

class PunctuationModel;

// Cuts text into words: at white space, then every non-ASCII character is a word of its
// own while runs of ASCII characters stay together ("我们hello世界" -> 我 们 hello 世 界).
std::vector<std::string> split_words(std::string_view text);

// Consecutive batches of `batch_size` words (at least 1), the last one holding the rest;
// one batch, possibly empty, when the words fit.
std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& words, size_t batch_size);

// The CT-Transformer punctuation model: words in, one punctuation mark after each word.
// Immutable after creation; only the session is locked for each model run.
class PunctuationEngine {
 public:
  // Builds the engine from the model cache's punctuation folder.
  static std::expected<std::shared_ptr<PunctuationEngine>, std::string> create();

  // The text with punctuation and a sentence end. Long texts go in batches of kBatchSize
  // words; the unfinished sentence of a batch is carried into the next one.
  std::expected<std::string, std::string> add_punctuation(std::string_view text) const;

  // Vocabulary ids; unknown words get the id of "<unk>" (else "unk", else 0).
  std::vector<int32_t> words_to_ids(const std::vector<std::string>& words) const;

  // Words joined (a blank only between two words that start with ASCII), each followed
  // by its mark unless the mark is empty, "_" or "<unk>".
  std::string merge_words_and_punctuation(std::span<const std::string> words, std::span<const size_t> punc_ids) const;

  // The highest index in [2, n - 2] marked "。" or "？"; failing that, when word_count
  // exceeds cache_limit, the highest marked "，".
  std::optional<size_t> find_sentence_boundary(std::span<const size_t> punc_ids, size_t word_count,
                                               size_t cache_limit) const;

  // The text ending in "。" or "？": a final "，" or "、" becomes the period, anything else
  // gets it appended. Empty text stays empty.
  std::string ensure_sentence_end(std::string_view text, size_t period_id) const;

  // The model's input and output names, in model order.
  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;

  static constexpr size_t kBatchSize = 20;
  static constexpr size_t kCacheLimit = 200;

 private:
  PunctuationEngine() = default;

  const std::string* punc_text(size_t id) const;
  size_t period_id() const;

  // Shared with the model runs in flight, which may outlive the engine.
  std::shared_ptr<const PunctuationModel> model_;
  std::unordered_map<std::string, int32_t> token_to_id_;
  std::unordered_map<size_t, std::string> id_to_punc_;
};

// The punc_list of a punctuation model's config.yaml (model_conf.punc_list).
std::expected<std::vector<std::string>, std::string> parse_punc_config(const std::string& yaml_text);

// The process-wide engine, created on first use; a failed creation is retried by the next
// caller.
std::expected<std::shared_ptr<PunctuationEngine>, std::string> get_punctuation_engine();

using PunctuationEngineBuild = std::function<std::expected<std::shared_ptr<PunctuationEngine>, std::string>()>;

// The process-wide engine, made by `build` when there is none yet (a failure keeps nothing);
// lets a caller load the engine ahead and publish it when it is wanted.
std::expected<std::shared_ptr<PunctuationEngine>, std::string> get_or_build_punctuation_engine(
    const PunctuationEngineBuild& build);

}  // namespace quorin::transcribe::punctuation
