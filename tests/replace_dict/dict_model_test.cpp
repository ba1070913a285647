/*
 * Checks how replacement rules are applied to a text and how new rules enter the dictionary.
 * apply_rules runs the rules one after another, each over the result of the one before, and adds
 * up the replacements. The order kept by insert_replace_rule therefore affects the final text,
 * which is why the insertion tests compare whole rule lists.
 */
#include "replace_dict/dict_model.h"

#include <gtest/gtest.h>

#include "replace_dict/dict_service.h"

namespace quorin::replace_dict {
namespace {

ReplaceDictConfig dict(bool case_insensitive, std::vector<std::pair<std::string, std::string>> rules) {
  return ReplaceDictConfig{std::move(rules), case_insensitive};
}

TEST(ApplyRulesTest, WorkedExamples) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> rules;
    std::vector<bool> modes;  // the matching modes the row holds for
    std::string in;
    std::string out;
    size_t count;
  };
  // Matches are taken from the left without overlap, so "aaa" with aa to b gives "ba". A rule does
  // not rescan its own output: a to aa turns 3 letters into 6 and stops. A later rule does see it:
  // 苹果 becomes Apple and then APPLE, counted as 2, while the reverse order ends at Apple with 1.
  // An empty key matches at each end and between characters, three places in "ab".
  const Case cases[] = {
      {{{"f二", "F2"}}, {true}, "按F二开始", "按F2开始", 1},
      {{{"abc", "X"}}, {true}, "ABCdefAbC", "XdefX", 2},
      {{{"abc", "X"}}, {false}, "ABCabc", "ABCX", 1},
      {{{"aa", "b"}}, {true, false}, "aaa", "ba", 1},
      {{{"aa", "b"}}, {true, false}, "aaaa", "bb", 2},
      {{{"a", "aa"}}, {true, false}, "aaa", "aaaaaa", 3},
      {{{"苹果", "Apple"}, {"apple", "APPLE"}}, {true}, "我爱苹果", "我爱APPLE", 2},
      {{{"apple", "APPLE"}, {"苹果", "Apple"}}, {true}, "我爱苹果", "我爱Apple", 1},
      {{{"i", "1"}}, {true}, "İx", "1x", 1},
      {{{"ΟΣ", "os"}}, {true}, "ΟΣ", "os", 1},
      {{{"οσ", "os"}}, {true}, "ΟΣ", "os", 1},
      {{{"", "-"}}, {false, true}, "ab", "-a-b-", 3},
      {{{"abc", "X"}}, {true, false}, "", "", 0},
      {{{"xyz", "X"}}, {true, false}, "AbC", "AbC", 0},
  };
  for (const auto& c : cases) {
    for (bool mode : c.modes) {
      const ReplaceResult r = apply_rules(dict(mode, c.rules), c.in);
      EXPECT_EQ(r.text, c.out) << c.in << " case_insensitive=" << mode;
      EXPECT_EQ(r.count, c.count) << c.in << " case_insensitive=" << mode;
    }
  }
}

TEST(ApplyRulesTest, MatchInsideAnExpansionNeverDuplicatesText) {
  // Both characters of the lowered İ come from one source character: the second match
  // would start inside the first one's span and is skipped.
  const ReplaceResult r = apply_rules(dict(true, {{"i\u0307i\u0307", "Y"}}), "İİİ");
  EXPECT_EQ(r.text, "Yİ");
  // The key matches only the second half of the lowered İ, yet the whole source character is
  // replaced, since half of it cannot be kept.
  const ReplaceResult tail = apply_rules(dict(true, {{"\u0307", "Z"}}), "aİb");
  EXPECT_EQ(tail.text, "aZb");
  EXPECT_EQ(tail.count, 1u);
}

TEST(InsertRuleTest, LengthLimitsCountCharacters) {
  ReplaceDictConfig config;
  std::string chinese_key;
  // 32 of these characters take 96 bytes in UTF-8, so a limit on bytes would refuse the key.
  for (int i = 0; i < 32; ++i) chinese_key += "字";
  EXPECT_TRUE(insert_replace_rule(config, chinese_key, "v"));
  const std::string long_key(33, 'k');
  auto refused = insert_replace_rule(config, long_key, "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "键过长(最大32字符): " + long_key);
  EXPECT_TRUE(insert_replace_rule(config, "v256", std::string(256, 'v')));
  auto long_value = insert_replace_rule(config, "v257", std::string(257, 'v'));
  ASSERT_FALSE(long_value);
  EXPECT_EQ(long_value.error(), "值过长(最大256字符): " + std::string(257, 'v'));
  // The key is tested first.
  EXPECT_TRUE(insert_replace_rule(config, long_key, std::string(257, 'v')).error().starts_with("键过长"));
  // Refused rules leave the dictionary unchanged; only the two accepted ones are in it.
  EXPECT_EQ(config.replace_map.size(), 2u);
}

TEST(InsertRuleTest, CaseModesDecideReplacementAndOrder) {
  ReplaceDictConfig insensitive;
  for (auto [k, v] : {std::pair{"ABC", "1"}, {"x", "2"}, {"abc", "3"}})
    ASSERT_TRUE(insert_replace_rule(insensitive, k, v));
  // "abc" replaces "ABC" as the same key, but takes its place at the end, behind x.
  EXPECT_EQ(insensitive.replace_map, (decltype(insensitive.replace_map){{"x", "2"}, {"abc", "3"}}));

  ReplaceDictConfig sensitive{{}, false};
  for (auto [k, v] : {std::pair{"ABC", "1"}, {"x", "2"}, {"abc", "3"}, {"x", "4"}}) {
    ASSERT_TRUE(insert_replace_rule(sensitive, k, v));
  }
  // Here "ABC" and "abc" are separate keys. The second x matches exactly, so its value changes
  // from 2 to 4 in place and the order stays.
  EXPECT_EQ(sensitive.replace_map, (decltype(sensitive.replace_map){{"ABC", "1"}, {"x", "4"}, {"abc", "3"}}));
}

}  // namespace
}  // namespace quorin::replace_dict
