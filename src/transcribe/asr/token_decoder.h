#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::transcribe::asr {

// A read-only view of recogniser scores [batch, positions, vocabulary], row-major.
struct LogitsView {
  std::span<const float> data;
  size_t batch = 0;
  size_t positions = 0;
  size_t vocab = 0;
};

// Greedy decoding of a Paraformer recogniser's output into text.
class TokenDecoder {
 public:
  static std::expected<TokenDecoder, std::string> create(const std::filesystem::path& tokens_file,
                                                         int32_t predictor_bias);
  // The same from the text of a tokens.json already read.
  static std::expected<TokenDecoder, std::string> from_json(std::string_view tokens_json, int32_t predictor_bias);

  // The text of batch 0, not trimmed. `token_num` is the model's predicted token count.
  std::string decode(const LogitsView& logits, size_t token_num) const;

  const std::vector<std::string>& tokens() const { return tokens_; }
  int32_t predictor_bias() const { return predictor_bias_; }

 private:
  TokenDecoder() = default;

  std::vector<std::string> tokens_;
  int32_t predictor_bias_ = 0;
};

// A tokens.json vocabulary: a JSON array of strings, position = id.
std::expected<std::vector<std::string>, std::string> parse_token_list(std::string_view json_text);

// Joins decoded tokens: with any "▁" in the list, plain concatenation with "▁" as a blank;
// otherwise blank-separated tokens where a trailing "@@" glues onto the next one.
std::string join_tokens(const std::vector<std::string>& tokens);

}  // namespace quorin::transcribe::asr
