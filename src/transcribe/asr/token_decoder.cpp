/*
 * Turns recogniser scores into text with a vocabulary loaded from tokens.json. For each position
 * decode picks the highest-scoring id, drops ids 0 and 2, stops at the predicted token count less
 * the bias, and maps the rest to vocabulary strings. Joining then picks one of two spacing styles
 * by looking at the whole list. A decoder does not change after creation, and decode works on
 * locals and views of its vocabulary.
 */
#include "transcribe/asr/token_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// The index of the largest score, the last of equal maxima; a NaN is never larger, and a NaN
// first score stays the answer (what a scan keeping the index of `>=` gives).
size_t best_index(const float* row, size_t vocab) {
  // Covers an empty row too, so row[0] is read only when there are at least two scores.
  if (vocab < 2 || std::isnan(row[0])) return 0;
  using Lanes = float __attribute__((vector_size(16)));
  constexpr size_t kWidth = 4;
  // Four vectors of four floats take 16 scores a round, each with its own running maximum so that
  // the comparisons do not wait on one another.
  constexpr size_t kChains = 4;
  Lanes top[kChains];
  for (Lanes& t : top) t = Lanes{} + row[0];
  size_t v = 0;
  for (; v + kChains * kWidth <= vocab; v += kChains * kWidth) {
    for (size_t j = 0; j < kChains; ++j) {
      Lanes x;
      // memcpy because a row may start at an address not aligned to 16 bytes.
      std::memcpy(&x, row + v + j * kWidth, sizeof x);
      // Compares lane by lane; a NaN compares false, so the earlier maximum stays.
      top[j] = x > top[j] ? x : top[j];
    }
  }
  float best = row[0];
  for (const Lanes& t : top) {
    for (size_t j = 0; j < kWidth; ++j) best = t[j] > best ? t[j] : best;
  }
  // Takes the scores left after the full rounds: with 35 scores, two rounds cover 32 and this loop
  // the last 3.
  for (; v < vocab; ++v) best = row[v] > best ? row[v] : best;
  // The last position holding it; one exists, since `best` is one of the scores.
  size_t i = vocab;
  // Scanning from the end makes the last of equal maxima win: {1, 5, NaN, 5} has a best of 5 and
  // gives index 3.
  while (row[--i] != best) {
  }
  return i;
}

// Joins pieces by the rules of join_tokens, into one allocation.
std::string join_pieces(const std::vector<std::string_view>& tokens) {
  // A single marker anywhere switches the whole list to this style, and "@@" is then ordinary
  // text.
  const bool word_start_style = std::any_of(
      tokens.begin(), tokens.end(), [](std::string_view t) { return t.find(kWordStart) != std::string_view::npos; });
  // One extra byte per token is enough for either style: the other style adds at most one blank
  // per token, and here a three-byte marker shrinks to one blank.
  size_t length = 0;
  for (std::string_view token : tokens) length += token.size() + 1;
  std::string text;
  text.reserve(length);
  if (word_start_style) {
    // "▁hello", "▁wor", "ld" gives " hello world"; the leading blank is left for the caller to
    // trim.
    for (std::string_view token : tokens) {
      size_t pos = 0;
      while (true) {
        const size_t next = token.find(kWordStart, pos);
        text.append(token.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        text.push_back(' ');
        pos = next + kWordStart.size();
      }
    }
    return text;
  }
  // "he@@", "llo", "world" gives "hello world". No blank follows the last token, and a "@@" at the
  // very end is simply removed.
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    if (token.ends_with(kContinuation)) {
      text.append(token.substr(0, token.size() - kContinuation.size()));
    } else {
      text += token;
      if (i + 1 < tokens.size()) text.push_back(' ');
    }
  }
  return text;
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

std::expected<TokenDecoder, std::string> TokenDecoder::from_json(std::string_view tokens_json, int32_t predictor_bias) {
  auto tokens = parse_token_list(tokens_json);
  if (!tokens) return std::unexpected("解析 tokens.json 失败: " + tokens.error());
  logging::debug(kTarget, fmt::format("Token 词表加载成功，大小: {}", tokens->size()));

  TokenDecoder decoder;
  decoder.tokens_ = std::move(*tokens);
  decoder.predictor_bias_ = predictor_bias;
  return decoder;
}

std::string TokenDecoder::decode(const LogitsView& logits, size_t token_num) const {
  // Ids are found as the text needs them: those past the count limit are never looked at.
  auto id_at = [&](size_t p) -> size_t {
    // Batch 0 lies at the start of the row-major data, so position p begins at p * vocab. Without
    // a batch the answer is 0, an id the filter below drops.
    return logits.batch > 0 ? best_index(logits.data.data() + p * logits.vocab, logits.vocab) : 0;
  };
  const bool trace = logging::enabled(logging::Level::Trace);
  // Scores up to ten positions a second time for the log, so it is done only when trace output is
  // on.
  if (trace) {
    std::vector<size_t> first;
    for (size_t p = 0; p < std::min<size_t>(logits.positions, 10); ++p) first.push_back(id_at(p));
    logging::trace(kTarget, fmt::format("解码得到 {} 个 token IDs", logits.positions));
    logging::trace(kTarget, "前10个 token IDs: " + first_ten(first));
  }

  // A negative bias counts as 0; converted directly it would become a huge unsigned number.
  const auto bias = static_cast<size_t>(std::max<int32_t>(predictor_bias_, 0));
  // The comparison keeps the unsigned subtraction from wrapping: 12 tokens with a bias of 1 leave
  // 11, and 1 token leaves 0.
  const size_t limit = std::min(token_num > bias ? token_num - bias : 0, logits.positions);
  std::vector<size_t> kept;
  kept.reserve(limit);
  for (size_t p = 0; p < logits.positions && kept.size() < limit; ++p) {
    const size_t id = id_at(p);
    // Dropped ids do not use up the limit: with a limit of 2, ids 0, 5, 2, 7, 9 keep 5 and 7, and
    // the loop ends before 9.
    if (id != 0 && id != 2) kept.push_back(id);
  }
  if (trace) {
    logging::trace(kTarget, fmt::format("过滤后剩余 {} 个有效 tokens", kept.size()));
    logging::trace(kTarget, "前10个有效 token IDs: " + first_ten(kept));
  }

  std::vector<std::string_view> pieces;
  pieces.reserve(kept.size());
  for (size_t id : kept) {
    // An id beyond the vocabulary is skipped silently, which happens when the model scores more
    // entries than tokens.json lists. The pieces are views into tokens_, so no string is copied
    // before joining.
    if (id < tokens_.size()) pieces.emplace_back(tokens_[id]);
  }
  std::string text = join_pieces(pieces);
  logging::debug(kTarget, fmt::format("解码完成，文本长度: {}", text.size()));
  return text;
}

std::string join_tokens(const std::vector<std::string>& tokens) {
  return join_pieces(std::vector<std::string_view>(tokens.begin(), tokens.end()));
}

}  // namespace quorin::transcribe::asr
