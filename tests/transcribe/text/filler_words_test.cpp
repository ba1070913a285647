/*
 * Checks the removal of filler words and the tidying of spaces and punctuation that follows,
 * through one function with an on/off switch. Each table row gives a text and the exact result
 * expected.
 */
#include "transcribe/text/filler_words.h"

#include <gtest/gtest.h>

namespace quorin::transcribe::text {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(FillerWordsTest, RemovesFillersAndRepairsPunctuation) {
  // Fillers and stuttered words go, but some places keep one: 然后然后然后 alone shrinks to a single 然后,
  // and a 嗯 that opens the text before a comma stays. Where two marks meet, the sentence-ending
  // one wins, so "好，。" becomes "好。". Runs of spaces shrink to one, while tabs inside the text are
  // kept.
  const Case cases[] = {
      {"嗯嗯嗯我觉得", "我觉得"},
      {"这个嗯嗯方案然后然后可以", "这个方案可以"},
      {"那个那个就是就是说", "说"},
      {"然后然后然后", "然后"},
      {"嗯嗯嗯嗯", "嗯"},
      {"嗯，我觉得啊，这个好", "嗯，我觉得，这个好"},
      {"对啊，好", "对，好"},
      {"对对对，嗯，就是这样", "对对对，就是这样"},
      {"好的。嗯 我们走吧", "好的。嗯 我们走吧"},
      {"真的吗？啊", "真的吗？啊"},
      {"你好 嗯 我", "你好 我"},
      {"行吧哦。", "行吧。"},
      {"我说，，，好。。", "我说，好。"},
      {"好，。", "好。"},
      {"真的？，是", "真的？是"},
      {"，，开头", "开头"},
      {"嗯，好的", "嗯，好的"},
      {"  嗯，好的", "嗯，好的"},
      {"嗯嗯啊啊", ""},
      {" \t\u3000 ", ""},
      {"ok? 嗯", "ok?"},
      {"我，嗯，觉得", "我，觉得"},
      {"a  b   c", "a b c"},
      {"a\t\tb", "a\t\tb"},
      {"你好！呃", "你好！呃"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_filler_words(c.in, true), c.out) << c.in;
}

TEST(FillerWordsTest, KeepsEInsideWords) {
  // 额 is a filler by itself but also part of many words, so it goes only in the last row, where no
  // such word surrounds it.
  const Case cases[] = {
      {"这个金额很大", "这个金额很大"},
      {"余额不足，额度用完了", "余额不足，额度用完了"},
      {"名额、数额、额外、限额、超额、份额、差额、总额、面额、定额",
       "名额、数额、额外、限额、超额、份额、差额、总额、面额、定额"},
      {"我额想想", "我想想"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_filler_words(c.in, true), c.out) << c.in;
}

TEST(FillerWordsTest, DisabledOrEmptyReturnsTheTextAsIs) {
  // The first text has outer spaces and doubled marks, so any tidying done while switched off
  // would show.
  for (const char* text : {"  嗯嗯，，我啊。。  ", "", "ok? 嗯"}) EXPECT_EQ(remove_filler_words(text, false), text);
  EXPECT_EQ(remove_filler_words("", true), "");
}

}  // namespace
}  // namespace quorin::transcribe::text
