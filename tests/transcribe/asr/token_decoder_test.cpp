/*
 * Checks how scores become text: the best id is taken at each position, marker ids are dropped,
 * the rest are cut to a count, looked up in the token list and joined. The helpers build a
 * vocabulary in which token i reads "t" plus i and rows whose maximum sits at a chosen id, so the
 * decoded text names the ids that won. Joining and the loading of the token file are tested
 * without scores.
 */
#include "transcribe/asr/token_decoder.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin::transcribe::asr {
namespace {

// Logits of one batch whose best id at position p is ids[p].
struct Logits {
  std::vector<float> data;
  size_t positions = 0;
  size_t vocab = 0;
  LogitsView view() const { return {data, 1, positions, vocab}; }
};

// Rows lie one after another, so id v at position p is at p * vocab + v. Each id must be below
// vocab, or the write lands in a later row or past the end.
Logits best_ids(const std::vector<size_t>& ids, size_t vocab) {
  Logits l{std::vector<float>(ids.size() * vocab, 0.0f), ids.size(), vocab};
  for (size_t p = 0; p < ids.size(); ++p) l.data[p * vocab + ids[p]] = 1.0f;
  return l;
}

// Tokens enter the JSON text unescaped, so they must hold no quotes or backslashes.
TokenDecoder decoder(const std::vector<std::string>& tokens, int32_t bias) {
  std::string json = "[";
  for (size_t i = 0; i < tokens.size(); ++i) json += (i ? ",\"" : "\"") + tokens[i] + "\"";
  auto d = TokenDecoder::from_json(json + "]", bias);
  EXPECT_TRUE(d) << d.error();
  return std::move(*d);
}

std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < n; ++i) tokens.push_back("t" + std::to_string(i));
  return tokens;
}

TEST(TokenDecoderTest, KeepsTheCountLimitedIdsOtherThanZeroAndTwo) {
  struct Case {
    std::vector<size_t> ids;
    size_t token_num;
    int32_t bias;
    std::string text;
  };
  // The limit is token_num minus the bias and counts ids after 0 and 2 are dropped: 5 - 1 = 4
  // keeps 7, 9, 11 and 13, though 13 stands at the sixth position. A limit of zero or below gives
  // no text, and a negative bias counts as 0.
  const Case cases[] = {
      {{0, 7, 9, 11, 2, 13}, 5, 1, "t7 t9 t11 t13"},
      {{7, 9, 11}, 1, 1, ""},
      {{7, 9, 11}, 0, 1, ""},
      {{7, 9, 11}, 2, -1, "t7 t9"},
      {{7, 9, 11}, 2, 0, "t7 t9"},
      {{7, 9, 11}, 10, 0, "t7 t9 t11"},
      {{7, 15, 9}, 3, 0, "t7 t9"},  // 15 lies beyond the vocabulary
  };
  for (const Case& c : cases) {
    const auto d = decoder(numbered(15), c.bias);
    const Logits logits = best_ids(c.ids, 16);
    EXPECT_EQ(d.decode(logits.view(), c.token_num), c.text) << c.token_num << " " << c.bias;
  }
}

TEST(TokenDecoderTest, ArgmaxPrefersTheLaterOfEqualMaxima) {
  const auto d = decoder(numbered(12), 0);
  Logits logits{std::vector<float>(12, 0.0f), 1, 12};
  logits.data[4] = 3.0f;
  logits.data[9] = 3.0f;
  EXPECT_EQ(d.decode(logits.view(), 1), "t9");

  // A vocabulary axis of one entry gives id 0, which is dropped.
  Logits narrow{{5.0f, 6.0f}, 2, 1};
  EXPECT_EQ(d.decode(narrow.view(), 2), "");
}

// The best id over vocabularies of every width around the scan's blocks, with the maximum at
// either end or in the leftover entries, ties, infinities and NaNs: a NaN is never the best,
// except as the first score, which then stays the answer.
TEST(TokenDecoderTest, ArgmaxOverEveryPartOfTheRow) {
  struct Score {
    size_t at;
    float value;
  };
  struct Case {
    size_t vocab;
    std::vector<Score> scores;  // over a row of -1
    size_t best;
  };
  const float nan = std::nanf("");
  const float inf = INFINITY;
  // A comparison with NaN is false, so a NaN neither replaces the best nor, standing first, gets
  // replaced. With -inf at 0, the other 39 entries tie at -1 and the last one wins.
  const Case cases[] = {
      {2, {{1, 0.5f}}, 1},
      {2, {}, 1},  // all equal: the last
      {15, {{0, 2.0f}}, 0},
      {16, {{15, 2.0f}}, 15},
      {17, {{16, 2.0f}}, 16},
      {17, {{3, 2.0f}, {16, 1.0f}}, 3},
      {33, {{5, 4.0f}, {20, 4.0f}, {32, 3.9f}}, 20},
      {33, {{5, 4.0f}, {31, 4.0f}}, 31},
      {40, {{0, 7.0f}, {39, 7.0f}}, 39},
      {40, {{0, nan}, {12, 9.0f}}, 0},
      {40, {{12, nan}, {13, 0.5f}, {39, nan}}, 13},
      {40, {{7, inf}, {8, nan}, {30, 1e30f}}, 7},
      {40, {{0, -inf}}, 39},
      {8404, {{8403, 0.1f}}, 8403},
      {8404, {{8400, 0.2f}, {4000, 0.2f}, {8403, 0.1f}}, 8400},
      {8404, {{1234, -0.5f}, {0, 0.0f}}, 0},
  };
  for (const Case& c : cases) {
    const auto d = decoder(numbered(c.vocab), 0);
    Logits logits{std::vector<float>(c.vocab, -1.0f), 1, c.vocab};
    for (const Score& s : c.scores) logits.data[s.at] = s.value;
    // Ids 0 and 2 are markers and give no text.
    const std::string expected = c.best == 0 || c.best == 2 ? "" : "t" + std::to_string(c.best);
    EXPECT_EQ(d.decode(logits.view(), 1), expected) << "vocab " << c.vocab << ", best " << c.best;
  }
}

TEST(TokenDecoderTest, JoinRules) {
  struct Case {
    std::vector<std::string> tokens;
    std::string text;
  };
  // Without the word marker E2 96 81, tokens are joined by spaces and a trailing @@ glues a token
  // to the next. Once a token carries the marker, the pieces are concatenated, markers become
  // spaces and @@ stays as text. The literal before "b" is split because the hex escape would
  // otherwise take the b as a further digit.
  const Case cases[] = {
      {{"he@@", "llo", "world"}, "hello world"},
      {{"\xE2\x96\x81HE", "LLO", "\xE2\x96\x81WORLD"}, " HELLO WORLD"},
      {{"你", "好"}, "你 好"},
      {{"he@@", "llo@@"}, "hello"},
      {{"a@@",
        "\xE2\x96\x81"
        "b"},
       "a@@ b"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(join_tokens(c.tokens), c.text);
}

TEST(TokenDecoderTest, TokensFileErrors) {
  test::TempHome home;
  struct Case {
    std::string content;
    std::string error_start;
  };
  // A second value, a non-array and a non-string element fail in parsing; the stray byte fails
  // earlier, while the file is read.
  const Case cases[] = {
      {"[\"a\"] [\"b\"]", "解析 tokens.json 失败: "},
      {"{\"a\": 1}", "解析 tokens.json 失败: "},
      {"[\"a\", 3]", "解析 tokens.json 失败: "},
      {"[\"a\"\xff]", "读取 tokens.json 失败: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    test::write_text(home.home() / "tokens.json", c.content);
    auto d = TokenDecoder::create(home.home() / "tokens.json", 0);
    ASSERT_FALSE(d) << c.content;
    EXPECT_TRUE(d.error().starts_with(c.error_start)) << d.error();
  }
  // Whitespace after the array is accepted, unlike a second value.
  test::write_text(home.home() / "tokens.json", "[\"<blank>\", \"x\"]\n  \n");
  EXPECT_TRUE(TokenDecoder::create(home.home() / "tokens.json", 0));

  auto missing = TokenDecoder::create(home.home() / "none.json", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取 tokens.json 失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorin::transcribe::asr
