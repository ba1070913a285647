/*
 * Checks how recognised words become punctuated text. The free functions for splitting, batching
 * and config parsing are tested alone; the engine then runs on small models. add_punctuation
 * splits the text into batches of 20 words, puts the words carried from the last unfinished
 * sentence in front of each, and outputs up to the boundary found in the model's marks; the last
 * batch is output whole and its end is closed. Several tests swap in a tiny model that forces one
 * path, such as a stop at a fixed position or too few marks. The model folder must be installed
 * before the engine is created.
 */
#include "transcribe/punctuation/punctuation_engine.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/quoted.h"
#include "common/unicode.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"

namespace quorin::transcribe::punctuation {
namespace {

namespace fs = std::filesystem;

using Words = std::vector<std::string>;

TEST(PunctuationWordsTest, SplitWordsKeepsAsciiRunsAndSplitsEveryOtherCharacter) {
  // Blanks, tabs and the ideographic space U+3000 separate words and are dropped. ASCII
  // punctuation does not separate, so "hello,world" stays one word.
  const std::vector<std::pair<std::string, Words>> cases = {
      {"我们hello世界", {"我", "们", "hello", "世", "界"}},
      {"hello,world", {"hello,world"}},
      {"  我 们\u3000好\t ok  ", {"我", "们", "好", "ok"}},
      {"a1我b2", {"a1", "我", "b2"}},
      {"", {}},
      {" \u3000 ", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_words(text), words) << text;
}

TEST(PunctuationWordsTest, SplitBatches) {
  // Each word is its own index, so a batch's content shows where it was cut: the second batch of
  // 21 words holds just "20".
  auto words = [](size_t n) {
    Words out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::to_string(i));
    return out;
  };
  auto sizes = [](const std::vector<Words>& batches) {
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  };
  // The braces list batch sizes, so {0} means one empty batch. No words still give one batch, not
  // an empty list.
  EXPECT_EQ(sizes(split_batches(words(0), 20)), std::vector<size_t>{0});
  EXPECT_EQ(sizes(split_batches(words(20), 20)), std::vector<size_t>{20});
  EXPECT_EQ(sizes(split_batches(words(21), 20)), (std::vector<size_t>{20, 1}));
  EXPECT_EQ(sizes(split_batches(words(45), 20)), (std::vector<size_t>{20, 20, 5}));
  EXPECT_EQ(split_batches(words(21), 20)[1], Words{"20"});
}

TEST(PunctuationWordsTest, PuncConfigErrorsNameTheRecordOrField) {
  // Keys the parser does not need, here other and x, are accepted at both levels.
  auto ok = parse_punc_config("model_conf:\n  punc_list:\n    - <unk>\n    - _\n    - \"，\"\n  other: 1\nx: 2\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (Words{"<unk>", "_", "，"}));
  // The path before the message leads to the faulty value, with an index for list items, and the
  // position is where that value starts: in "model_conf: 3" the 3 is the 13th character. Plain
  // scalars such as 3 are reported as strings. For a duplicate, the position is that of the second
  // key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x: 1\n", "missing field `model_conf`"},
      {"- 1\n", "invalid type: sequence, expected struct PuncConfig at line 1 column 1"},
      {"model_conf: 3\n",
       "model_conf: invalid type: string \"3\", expected struct PuncModelConfig at line 1 column 13"},
      {"model_conf:\n  x: 1\n", "model_conf: missing field `punc_list`"},
      {"model_conf:\n  punc_list: a\n",
       "model_conf.punc_list: invalid type: string \"a\", expected a sequence at line 2 column 14"},
      {"model_conf:\n  punc_list: [a, [b]]\n",
       "model_conf.punc_list[1]: invalid type: sequence, expected a string at line 2 column 18"},
      {"model_conf:\n  punc_list: [a]\n  punc_list: [b]\n",
       "model_conf: duplicate entry with key \"punc_list\" at line 3 column 3"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_punc_config(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

class PunctuationEngineTest : public ::testing::Test {
 protected:
  // The synthetic punctuation folder, optionally with a tiny model in place of its own.
  fs::path install(const std::string& tiny_model = "") {
    return tiny_model.empty() ? test::install_model_fixture(home.home(), test::kPuncModelId)
                              : test::install_model_fixture(home.home(), test::kPuncModelId, tiny_model);
  }

  // Installs the folder, then creates the engine from it. ASSERT macros cannot be used in a
  // function that returns a value, so a failure is recorded here and a null pointer returned;
  // callers must assert on it before dereferencing.
  std::shared_ptr<PunctuationEngine> engine(const std::string& tiny_model = "") {
    install(tiny_model);
    auto created = PunctuationEngine::create();
    EXPECT_TRUE(created) << created.error();
    return created ? *created : nullptr;
  }

  std::string punctuate(const PunctuationEngine& e, const std::string& text) {
    // On failure the placeholder returned below makes the caller's comparison fail as well, in
    // addition to the error reported here.
    auto result = e.add_punctuation(text);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : "<error>";
  }

  test::TempHome home;
  test::LogCapture log;
};

// The standard fixture table: 好 -> "，", 了 -> "。", 吗 / 呢 -> "？", 和 -> "、", else "_".
TEST_F(PunctuationEngineTest, AddsMarksAndASentenceEnd) {
  auto e = engine();
  ASSERT_TRUE(e);
  // Text without words comes back unchanged, blanks included. Between words a blank survives only
  // when both sides are ASCII, so "我 hello" loses it. A comma or "、" on the last word becomes the
  // sentence end, while an ASCII "." does not count as one and gets "。" after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \u3000 ", " \u3000 "},
      {"hello world", "hello world。"},
      {"我 hello", "我hello。"},
      {"hello 我", "hello我。"},
      {"你 好", "你好。"},
      {"你 好 吗", "你好，吗？"},
      {"我 和 你 和", "我和、你和。"},
      {"今 天 了", "今天了。"},
      {"abc xyz", "abc xyz。"},  // unknown words are <unk>, which gets "_"
      {"hello world.", "hello world.。"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(punctuate(*e, text), expected) << text;
  EXPECT_TRUE(log.contains("✅ 标点添加完成: 你好，吗？"));
}

TEST_F(PunctuationEngineTest, TheWordsOwnMarksFromAGatherTable) {
  auto e = engine("punc_men_comma.onnx");
  ASSERT_TRUE(e);
  // The standard table gives 们 no mark, so the comma after it can only come from the replacement
  // model.
  EXPECT_EQ(punctuate(*e, "我 们 好"), "我们，好。");
}

// "。" after position 9 of every model run: the first batch ends its sentence at w9 and
// carries w10..w19 into the second, whose position 9 is then w19.
TEST_F(PunctuationEngineTest, BatchesCarryTheUnfinishedSentence) {
  auto e = engine("punc_stop_at_9.onnx");
  ASSERT_TRUE(e);
  std::string text, expected;
  for (int i = 0; i < 25; ++i) {
    std::string word;
    // Consecutive code points from U+4E00 make 25 different one-character words, so a lost,
    // repeated or swapped word would change the result.
    unicode::append_utf8(word, static_cast<char32_t>(0x4E00 + i));
    text += (i ? " " : "") + word;
    expected += word;
    if (i == 9 || i == 19) expected += "。";
  }
  // The last batch is output whole, and its final word w24 has no stop of its own; this one is
  // added to close the text.
  expected += "。";
  EXPECT_EQ(punctuate(*e, text), expected);
  EXPECT_TRUE(log.contains("找到句子边界位置: 9, 输出 10 个词，缓存 10 个词"));
  // 5 new words plus the 10 carried ones make 15, the number the model sees in this run.
  EXPECT_TRUE(log.contains("[2/2] 处理词数: 5 (含cache: 15)"));
  EXPECT_TRUE(log.contains("最后一批，输出全部 15 个词"));
}

TEST_F(PunctuationEngineTest, ABatchWithoutABoundaryIsCarriedWhole) {
  auto e = engine();
  ASSERT_TRUE(e);
  std::string text, expected;
  // 21 is one word more than a batch, the smallest input that needs a second one. The blank after
  // the last word adds no word.
  for (int i = 0; i < 21; ++i) {
    text += "你 ";
    expected += "你";
  }
  EXPECT_EQ(punctuate(*e, text), expected + "。");
  EXPECT_TRUE(log.contains("未找到句子边界，缓存全部 20 个词到下一批"));
  EXPECT_TRUE(log.contains("最后一批，输出全部 21 个词"));
}

// Past 200 carried words the sentence is cut at its last comma, which stays in the text.
TEST_F(PunctuationEngineTest, OverlongSentencesAreCutAtTheLastComma) {
  auto e = engine();
  ASSERT_TRUE(e);
  std::string text, expected;
  for (int i = 0; i < 230; ++i) {
    const bool comma = i == 100;
    text += comma ? "好 " : "你 ";
    expected += comma ? "好，" : "你";
  }
  EXPECT_EQ(punctuate(*e, text), expected + "。");
  EXPECT_TRUE(log.contains("  句子过长，在逗号处强制切分: Some(100)"));
  // The cut comes after eleven batches, at 220 words; ten batches make exactly 200, which is not
  // yet too long. Words 0 to 100 are output, 101 in all, and 220 - 101 = 119 are carried on.
  EXPECT_TRUE(log.contains("找到句子边界位置: 100, 输出 101 个词，缓存 119 个词"));
}

// A model that answers fewer marks than words: the words are kept, unpunctuated, and two
// ASCII words on either side of such a batch keep their blank.
TEST_F(PunctuationEngineTest, AMarkCountMismatchKeepsTheWords) {
  auto e = engine("punc_one_mark.onnx");
  ASSERT_TRUE(e);
  auto repeat = [](const std::string& word, int n, const std::string& separator) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? separator : "") + word;
    return out;
  };
  // A mismatched batch is output at once rather than carried. With 21 words the second batch
  // therefore holds one word, for which one mark is the right number; had the first 20 been
  // carried, 21 words would have met one mark again. The closing "。" is added in each case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"我 们 好", "我们好。"},
      {repeat("你", 25, " "), repeat("你", 25, "") + "。"},
      // 20 words without marks, then one word with its one mark.
      {repeat("hello", 21, " "), repeat("hello", 21, " ") + "。"},
      {repeat("你", 20, " ") + " hello", repeat("你", 20, "") + "hello。"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(punctuate(*e, text), expected) << text;
  EXPECT_TRUE(log.contains("标点数量(1)与词数(3)不一致，跳过此批次"));
}

TEST_F(PunctuationEngineTest, InferenceErrorsEndTheCall) {
  auto e = engine("add_one.onnx");
  ASSERT_TRUE(e);
  // Unlike a wrong number of marks, a failed model run gives the caller an error and no text.
  auto result = e->add_punctuation("你 好");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("标点模型推理失败: ")) << result.error();
}

TEST_F(PunctuationEngineTest, SentenceBoundaries) {
  auto e = engine();
  ASSERT_TRUE(e);
  // Classes of the fixture: 0 "<unk>", 1 "_", 2 "，", 3 "。", 4 "？", 5 "、"; 9 has no text.
  struct Case {
    std::vector<size_t> ids;
    // Passed apart from the ids, so the rule for overlong sentences can be tried with six ids and
    // a claimed length of 201.
    size_t words;
    std::optional<size_t> expected;
  };
  const std::vector<Case> cases = {
      {{1, 1, 3}, 3, std::nullopt},           // three words or fewer
      {{1, 1, 1, 1, 3}, 5, std::nullopt},     // the last word is never a boundary
      {{3, 3, 1, 1, 1}, 5, std::nullopt},     // nor are the first two
      {{1, 1, 3, 1, 4, 1, 1}, 7, 4},          // the highest full stop or question mark
      {{1, 1, 3, 9, 1}, 5, 2},                // ids without a text are passed over
      {{1, 1, 2, 2, 1, 1}, 6, std::nullopt},  // a comma only for overlong sentences
      {{1, 1, 2, 2, 1, 1}, 201, 3},
      {{1, 1, 2, 3, 2, 1}, 201, 3},  // a full stop wins over a higher comma
  };
  for (const Case& c : cases) {
    // 200 is the length above which a comma may serve as boundary. With commas at positions 2 and
    // 3, a length of 6 gives no boundary and 201 gives 3, the later one.
    EXPECT_EQ(e->find_sentence_boundary(c.ids, c.words, 200), c.expected) << ::testing::PrintToString(c.ids);
  }
}

TEST_F(PunctuationEngineTest, MergingAndSentenceEnds) {
  auto e = engine();
  ASSERT_TRUE(e);
  const Words words = {"hello", "world", "我", "ok", "", "it"};
  // Class 1 "_", class 0 "<unk>" and class 9, which has no text, all add nothing; 2 and 5 add "，"
  // and "、". The blank between hello and world appears because both are ASCII with no mark between
  // them.
  EXPECT_EQ(e->merge_words_and_punctuation(words, std::vector<size_t>{1, 2, 0, 5, 1, 9}), "hello world，我ok、it");
  // With no marks at all the words are still merged. The empty word stands between ok and it, so
  // these are not direct neighbours and get no blank.
  EXPECT_EQ(e->merge_words_and_punctuation(words, std::vector<size_t>{}), "hello world我okit");

  const std::vector<std::pair<std::string, std::string>> ends = {
      {"", ""},         {"好，", "好。"}, {"好、", "好。"}, {"好。", "好。"},
      {"吗？", "吗？"}, {"ok.", "ok.。"}, {"ok?", "ok?。"}, {"好", "好。"},
  };
  // The second argument is the class of the mark that closes the sentence, 3 for "。". A final "，"
  // or "、" is replaced by it, "。" and "？" stay, and after anything else, ASCII marks included, it
  // is appended.
  for (const auto& [text, expected] : ends) EXPECT_EQ(e->ensure_sentence_end(text, 3), expected) << text;
  EXPECT_EQ(e->ensure_sentence_end("好，", 4), "好？");
  EXPECT_EQ(e->ensure_sentence_end("好", 42), "好。");  // no such class: the full stop

  const std::vector<int32_t> ids = e->words_to_ids({"你", "hello", "nowhere"});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], 3);
  // A word outside the vocabulary gets the id of "<unk>", so the id list keeps one entry per word.
  EXPECT_EQ(ids[2], e->words_to_ids({"<unk>"})[0]);
  EXPECT_NE(ids[1], ids[2]);
}

TEST_F(PunctuationEngineTest, CreationChoosesTheModelFileAndReportsWhatIsMissing) {
  // Must run before install(), while the temporary home has no model folder.
  auto missing = PunctuationEngine::create();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("模型目录不存在: ")) << missing.error();

  const fs::path dir = install();
  // With the quantised file renamed away, creation falls back to model.onnx. The content is the
  // same, so the punctuation below must not change.
  fs::rename(dir / "model_quant.onnx", dir / "model.onnx");
  auto standard = PunctuationEngine::create();
  ASSERT_TRUE(standard) << standard.error();
  EXPECT_TRUE(log.contains("使用标准版模型"));
  EXPECT_EQ((*standard)->input_names(), (Words{"inputs", "text_lengths"}));
  EXPECT_EQ((*standard)->output_names(), Words{"logits"});
  EXPECT_EQ(punctuate(**standard, "你 好 吗"), "你好，吗？");

  fs::remove(dir / "model.onnx");
  missing = PunctuationEngine::create();
  ASSERT_FALSE(missing);
  // When neither file is there, the error names model.onnx, the fallback.
  EXPECT_EQ(missing.error(), "标点模型文件不存在: " + quote(dir / "model.onnx"));

  // Installing again brings back the model file removed above, so that creation gets as far as the
  // missing token list.
  install();
  fs::remove(dir / "tokens.json");
  missing = PunctuationEngine::create();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取 tokens.json 失败: No such file or directory (os error 2)");

  install();
  test::write_text(dir / "config.yaml", "model_conf:\n  punc_list: 7\n");
  missing = PunctuationEngine::create();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "解析 config.yaml 失败: model_conf.punc_list: invalid type: string \"7\", expected a sequence at line 2 "
            "column 14");
}

TEST_F(PunctuationEngineTest, SharedEngineIsRetriedAfterAFailedCreation) {
  // Comes before install() on purpose: the failure must not be remembered, or the second call
  // could not succeed.
  auto first = get_punctuation_engine();
  ASSERT_FALSE(first);
  install();
  auto second = get_punctuation_engine();
  ASSERT_TRUE(second) << second.error();
  auto third = get_punctuation_engine();
  ASSERT_TRUE(third);
  // Once created, the engine is shared: both calls hand out the same object.
  EXPECT_EQ(second->get(), third->get());
}

}  // namespace
}  // namespace quorin::transcribe::punctuation
