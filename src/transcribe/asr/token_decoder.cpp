#include "transcribe/asr/token_decoder.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/quoted.h"

namespace quorin::transcribe::asr {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::token_decoder";
constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kContinuation = "@@";

std::string first_ten(const std::vector<size_t>& ids) {
  const size_t n = std::min<size_t>(ids.size(), 10);
  return fmt::format("[{}]", fmt::join(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n), ", "));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_token_list(std::string_view json_text) {
  auto parsed = parse_json_strict(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  auto tokens = decode_json<std::vector<std::string>>(*parsed);
  if (!tokens) return std::unexpected(tokens.error());
  return tokens;
}

std::expected<TokenDecoder, std::string> TokenDecoder::create(const std::filesystem::path& tokens_file,
                                                              int32_t predictor_bias) {
  logging::debug(kTarget, "加载 tokens.json: " + quote(tokens_file));
  auto text = read_utf8_file(tokens_file);
  if (!text) return std::unexpected("读取 tokens.json 失败: " + text.error());
  return from_json(*text, predictor_bias);
}

std::expected<TokenDecoder, std::string> TokenDecoder::from_json(std::string_view tokens_json,
                                                                 int32_t predictor_bias) {
  auto tokens = parse_token_list(tokens_json);
  if (!tokens) return std::unexpected("解析 tokens.json 失败: " + tokens.error());
  logging::debug(kTarget, fmt::format("Token 词表加载成功，大小: {}", tokens->size()));

  TokenDecoder decoder;
  decoder.tokens_ = std::move(*tokens);
  decoder.id_to_token_.reserve(decoder.tokens_.size());
  for (size_t id = 0; id < decoder.tokens_.size(); ++id) decoder.id_to_token_.emplace(id, decoder.tokens_[id]);
  decoder.predictor_bias_ = predictor_bias;
  return decoder;
}

std::string TokenDecoder::decode(const LogitsView& logits, size_t token_num) const {
  std::vector<size_t> ids(logits.positions, 0);
  if (logits.batch > 0) {
    for (size_t p = 0; p < logits.positions; ++p) {
      const float* row = logits.data.data() + p * logits.vocab;
      size_t best = 0;
      // The last of equal maxima wins.
      for (size_t v = 1; v < logits.vocab; ++v) {
        if (row[v] >= row[best]) best = v;
      }
      ids[p] = best;
    }
  }
  logging::trace(kTarget, fmt::format("解码得到 {} 个 token IDs", ids.size()));
  logging::trace(kTarget, "前10个 token IDs: " + first_ten(ids));

  const auto bias = static_cast<size_t>(std::max<int32_t>(predictor_bias_, 0));
  const size_t limit = token_num > bias ? token_num - bias : 0;
  std::vector<size_t> kept;
  for (size_t id : ids) {
    if (kept.size() >= limit) break;
    if (id != 0 && id != 2) kept.push_back(id);
  }
  logging::trace(kTarget, fmt::format("过滤后剩余 {} 个有效 tokens", kept.size()));
  logging::trace(kTarget, "前10个有效 token IDs: " + first_ten(kept));

  std::vector<std::string> pieces;
  pieces.reserve(kept.size());
  for (size_t id : kept) {
    auto it = id_to_token_.find(id);
    if (it != id_to_token_.end()) pieces.push_back(it->second);
  }
  std::string text = join_tokens(pieces);
  logging::debug(kTarget, fmt::format("解码完成，文本长度: {}", text.size()));
  return text;
}

std::string join_tokens(const std::vector<std::string>& tokens) {
  const bool word_start_style = std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) {
    return t.find(kWordStart) != std::string::npos;
  });
  std::string text;
  if (word_start_style) {
    for (const auto& token : tokens) {
      size_t pos = 0;
      while (true) {
        const size_t next = token.find(kWordStart, pos);
        text.append(token, pos, next == std::string::npos ? std::string::npos : next - pos);
        if (next == std::string::npos) break;
        text.push_back(' ');
        pos = next + kWordStart.size();
      }
    }
    return text;
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token.ends_with(kContinuation)) {
      text.append(token, 0, token.size() - kContinuation.size());
    } else {
      text += token;
      if (i + 1 < tokens.size()) text.push_back(' ');
    }
  }
  return text;
}

}  // namespace quorin::transcribe::asr
