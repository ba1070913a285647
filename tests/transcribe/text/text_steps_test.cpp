#include "transcribe/text/text_steps.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "support/test_env.h"

namespace quorin::transcribe::text {
namespace {

TEST(MergeSpacedLettersTest, JoinsRunsOfSpacedLetters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"x y z", "xyz"},
      {"我 用 A P I 接 口", "我 用 API 接 口"},
      {"a b 中", "ab 中"},
      {"I am", "I am"},
      {"用x y z", "用x yz"},
      {"x y中", "x y中"},
      {"x  y", "x y"},
      {"a", "a"},
      {"x\ty", "x\ty"},  // only U+0020 separates letters
      {"你 好 世 界", "你 好 世 界"},
      {"G P T 4", "GPT 4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(merge_spaced_letters(in), out) << in;
}

TEST(RemoveTrailingPeriodsTest, OnlyFullStopsAtTheEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"好的。", "好的"}, {"结束。。。", "结束"}, {"好。。", "好"}, {"ok...", "ok"}, {"why?", "why?"},
      {"好！", "好！"},   {"好？", "好？"},       {"好．", "好．"}, {"。.。", ""},   {"", ""},
      {"a.b", "a.b"},     {"好。 ", "好。 "},     {"。好", "。好"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(remove_trailing_periods(in), out) << in;
}

// Each case is chosen so that running two of the steps the other way round gives another
// text or another count.
TEST(RunTextStepsTest, SwitchedStepsRunInOrderAndTheDictionaryComesLast) {
  struct Case {
    std::string punctuated;
    bool trailing, numbers, fillers;
    ReplaceDictConfig dict;
    std::string text;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"嗯，三百个。", false, false, false, {}, "嗯，三百个。", 0},
      // Trailing periods before fillers: the comma the filler leaves is not merged away.
      {"我觉得，嗯。", true, false, true, {}, "我觉得，", 0},
      // Numerals before the dictionary.
      {"三百个。", false, true, false, {{{"300个", "许多"}}, true}, "许多。", 1},
      // Fillers before the dictionary.
      {"好的，嗯，走。", false, false, true, {{{"嗯", "X"}}, true}, "好的，走。", 0},
      // Trailing periods before the dictionary.
      {"好。", true, false, false, {{{"。", "!"}}, true}, "好", 0},
      // The dictionary applies with every switch off.
      {"你好。", false, false, false, {{{"你好", "您好"}}, true}, "您好。", 1},
  };
  for (const auto& c : cases) {
    AppState state;
    state.remove_trailing_period.set(c.trailing);
    state.convert_chinese_number.set(c.numbers);
    state.filter_filler_words.set(c.fillers);
    state.replace_dict.set(c.dict);
    const auto result = run_text_steps(state, c.punctuated);
    EXPECT_EQ(result.text, c.text) << c.punctuated;
    EXPECT_EQ(result.count, c.count) << c.punctuated;
  }
}

// The steps' lines belong to the pipeline's log target.
TEST(RunTextStepsTest, StepLinesAreTracedUnderThePipelineTarget) {
  test::LogCapture log{logging::Level::Trace};
  AppState state;
  state.remove_trailing_period.set(true);
  state.convert_chinese_number.set(true);
  state.filter_filler_words.set(true);
  EXPECT_EQ(prepare_for_punctuation("A I 嗯 三 百"), "AI 嗯 三 百");
  EXPECT_EQ(run_text_steps(state, "AI，嗯三百。").text, "AI，300");

  const std::vector<std::string> expected = {"字母合并: A I 嗯 三 百 -> AI 嗯 三 百", "已删除结尾句号: AI，嗯三百",
                                             "数字转换: AI，嗯三百 -> AI，嗯300", "填充词过滤: AI，嗯300 -> AI，300"};
  ASSERT_EQ(log.messages(), expected);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.target, "quorin_lib::transcribe") << line.message;
    EXPECT_EQ(line.level, logging::Level::Trace) << line.message;
  }
}

}  // namespace
}  // namespace quorin::transcribe::text
