/*
 * Checks the conversion of spoken Chinese numerals to digits from the smallest pieces up. First
 * come the character and sequence tests, then the structure check, the value of one section, the
 * value of a whole numeral and its written form. The later tests feed whole sentences to the
 * converter, which must also decide which numerals to leave as words. The helpers work on decoded
 * code points, while the converter takes the text as it stands.
 */
#include "transcribe/text/chinese_number_converter.h"

#include <gtest/gtest.h>

#include "common/unicode.h"

namespace quorin::transcribe::text {
namespace {

std::u32string u32(const char* text) { return unicode::decode(text); }

struct TextCase {
  const char* in;
  const char* out;
};

template <size_t N>
void expect_converted(const TextCase (&cases)[N]) {
  // The input is printed on failure, since the rows of a table share one line number.
  for (const auto& c : cases) EXPECT_EQ(convert_chinese_numbers(c.in), c.out) << c.in;
}

TEST(ChineseNumeralsTest, PlainDigitSequence) {
  // A point may appear among the digits, but there must be at least one digit, so 点 alone fails. A
  // unit such as 十 or 万 rules the text out.
  const std::pair<const char*, bool> cases[] = {
      {"一九九八", true}, {"三点", true}, {"二〇二四", true}, {"二十", false},
      {"三万", false},    {"点", false},  {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_plain_digit_sequence(u32(text)), expected) << text;
}

TEST(ChineseNumeralsTest, NumberCharactersAreTheThirtyFour) {
  const std::u32string all = u32("零〇一幺壹二两贰三叁四肆五伍六陆七柒八捌九玖十拾百佰千仟万萬亿億点點");
  // Guards the table itself: a character lost from the string would otherwise just shorten the
  // loop.
  ASSERT_EQ(all.size(), 34u);
  for (char32_t c : all) EXPECT_TRUE(is_number_char(c)) << static_cast<uint32_t>(c);
  for (char32_t c : u32("3a分之个年")) EXPECT_FALSE(is_number_char(c)) << static_cast<uint32_t>(c);
}

TEST(ChineseNumeralsTest, StructuralCheck) {
  // Two digits in front of a unit (一二十) and a repeated unit are refused, while extra digits at the
  // end (五十一二) pass. Variant forms count as the same unit, so 一萬五万 repeats 万 and 十拾 repeats 十.
  const std::pair<const char*, bool> cases[] = {
      {"一百二十三", true}, {"三千零五", true},  {"零五十", true},    {"一万五千", true},  {"一二三四", true},
      {"五十一二", true},   {"", true},          {"万亿", true},      {"一二十", false},   {"十十", false},
      {"一百一百", false},  {"三万五万", false}, {"一萬五万", false}, {"一億二亿", false}, {"十拾", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_valid_numeral(u32(text)), expected) << text;
}

TEST(ChineseNumeralsTest, SectionValues) {
  // A last digit right after 百 or 千 stands for the next lower place: 二百五 is 200 + 5 * 10. A 零
  // between them cancels that, so 二百零五 is 205. A unit with no digit counts as one, and of several
  // digits in a row the last wins: 一百二三 is 100 + 3 * 10.
  const std::pair<const char*, uint64_t> cases[] = {
      {"一百二十三", 123}, {"十", 10},         {"十五", 15},    {"百", 100},       {"二百五", 250}, {"三千二", 3200},
      {"二百零五", 205},   {"一千零二", 1002}, {"五百零", 500}, {"一百二三", 130}, {"一二三", 3},   {"", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_numeral_section(u32(text)), expected) << text;
}

TEST(ChineseNumeralsTest, NumeralValuesAndFlags) {
  struct Case {
    const char* text;
    uint64_t value;
    bool wan;
    bool yi;
  };
  // The flags are set when the numeral ends in a lone 万 or 亿; 五万亿 ends in 亿 but sets neither. The
  // short form works here too: 三亿五 is 300000000 + 5 * 10000000, whereas 三万五十 has its own unit and
  // adds just 50.
  const Case cases[] = {
      {"一万五千", 15000, false, false},
      {"一万五", 15000, false, false},
      {"一万", 10000, true, false},
      {"一百万", 1000000, true, false},
      {"三千万", 30000000, true, false},
      {"三亿五千万", 350000000, false, false},
      {"一亿", 100000000, false, true},
      {"十万零五", 100005, false, false},
      {"万", 10000, true, false},
      {"三万五", 35000, false, false},
      {"三亿五", 350000000, false, false},
      {"三万零五", 30005, false, false},
      // One place below 万亿, as 三万五 is one place below 万.
      {"三万亿五", 3500000000000, false, false},
      {"三万五十", 30050, false, false},
      // 万 before 亿 multiplies: five trillion, one trillion.
      {"五万亿", 5000000000000, false, false},
      {"一万亿", 1000000000000, false, false},
  };
  for (const auto& c : cases) {
    const ParsedNumeral parsed = parse_numeral(u32(c.text));
    EXPECT_EQ(parsed.value, c.value) << c.text;
    EXPECT_EQ(parsed.ends_with_wan, c.wan) << c.text;
    EXPECT_EQ(parsed.ends_with_yi, c.yi) << c.text;
  }
}

TEST(ChineseNumeralsTest, TextForm) {
  // A numeral that ends in 万 or 亿 keeps the character (一百万 gives 100万), while one that goes on is
  // written out in full (一万五 gives 15000). Zeros said after the point stay, a point with nothing
  // after it is dropped, and a second point is ignored, so 一点二点三 gives 1.23.
  const TextCase cases[] = {
      {"一点五", "1.5"},      {"零点五", "0.5"},
      {"三点零五", "3.05"},   {"一点五零", "1.50"},
      {"三点五万", "3.5万"},  {"一点二亿", "1.2亿"},
      {"十点五", "10.5"},     {"三万点五", "30000.5"},
      {"一二点五", "12.5"},   {"一九九八", "1998"},
      {"二〇〇八", "2008"},   {"幺幺零", "110"},
      {"三点", "3"},          {"三万", "3万"},
      {"十万", "10万"},       {"一百万", "100万"},
      {"三千万", "3000万"},   {"一亿", "1亿"},
      {"一万五", "15000"},    {"三亿五千万", "350000000"},
      {"两百", "200"},        {"二百五", "250"},
      {"壹佰贰拾叁", "123"},  {"", "0"},
      {"万", "1万"},          {"亿", "1亿"},
      {"二〇二四", "2024"},   {"两千", "2000"},
      {"三點五萬", "3.5万"},  {"一億", "1亿"},
      {"五十一二", "52"},     {"一点五十", "1.5"},
      {"一点二点三", "1.23"}, {"五万亿", "5000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(numeral_to_string(u32(c.in)), c.out) << c.in;
}

// 万亿 after a decimal stays whole, and digits said one by one keep every digit.
TEST(ChineseNumeralsTest, TextFormKeepsMagnitudeAndDictatedDigits) {
  // Digits said singly are joined before 万, so 一二三四五万 gives 12345万 and not just its last digit.
  // Without a decimal point 万亿 is still written out: 三万亿五 is 3000000000000 + 500000000000.
  const TextCase cases[] = {
      {"一点五万亿", "1.5万亿"}, {"三点二万亿", "3.2万亿"},   {"零点五万亿", "0.5万亿"}, {"三万亿五", "3500000000000"},
      {"幺幺零点五", "110.5"},   {"一二三四五万", "12345万"}, {"一二亿", "12亿"},        {"一二点五万", "12.5万"},
  };
  for (const auto& c : cases) EXPECT_EQ(numeral_to_string(u32(c.in)), c.out) << c.in;
}

TEST(ChineseNumeralsTest, ConvertsFractions) {
  // The denominator is spoken first, so the parts swap places: 三分之二 gives 2/3. Denominators of 百
  // and 千 turn into % and ‰, but 万 stays a plain fraction. With either part missing, or a second
  // 分之 following, the text is left alone.
  const TextCase cases[] = {
      {"百分之五十的人", "50%的人"}, {"增长了百分之二十点五", "增长了20.5%"},
      {"百分之百", "100%"},          {"千分之三", "3‰"},
      {"三分之二", "2/3"},           {"十分之一", "1/10"},
      {"万分之一", "1/10000"},       {"百分之", "百分之"},
      {"分之一", "分之一"},          {"三分之四分之", "三分之四分之"},
      {"百分之三点", "3%"},
  };
  expect_converted(cases);
}

TEST(ChineseNumeralsTest, ConvertsNumeralRuns) {
  // Many rows pin what must stay: a lone numeral character (第一, 五年), a rough count (五六个), clock
  // times (两点半), 分 after a numeral (五十分) and an ill-formed run (一二十). 五十一二三四五 is converted as 50
  // plus its last digit, 55. Four digits before 年 are taken as a year and converted.
  const TextCase cases[] = {
      {"二十", "20"},
      {"十二", "12"},
      {"第三十二名", "第32名"},
      {"两千", "2000"},
      {"一万五", "15000"},
      {"三万", "3万"},
      {"拾万", "10万"},
      {"一点五", "1.5"},
      {"三点一四一五九", "3.14159"},
      {"十点五", "10.5"},
      {"幺幺零", "110"},
      {"号码幺三八零零", "号码13800"},
      {"一九九八年", "1998年"},
      {"二〇二四年", "2024年"},
      {"十", "十"},
      {"第一", "第一"},
      {"两个", "两个"},
      {"五年", "五年"},
      {"五六个", "五六个"},
      {"百万", "百万"},
      {"十分好", "十分好"},
      {"五十分", "五十分"},
      {"一二十", "一二十"},
      {"两点半", "两点半"},
      {"下午三点十分", "下午三点十分"},
      {"三点一刻", "3.1刻"},
      {"五十一二三四五", "55"},
      {"3百", "3百"},
      {"十个", "十个"},
      {"五万亿", "5000000000000"},
      {"市值一点五万亿元", "市值1.5万亿元"},
      {"三万亿五", "3500000000000"},
      {"编号一二点五", "编号12.5"},
      {"幺幺零点五", "110.5"},
      {"一二三四五万", "12345万"},
  };
  expect_converted(cases);
}

TEST(ChineseNumeralsTest, ConvertsMonthsAndDays) {
  // A month and a day side by side are both converted, even when each is a single character.
  // Apart, they differ: 三月的五号 changes only the month, and 十月 or 五号 alone stays. A year in front is
  // enough for the month, as in 三年五月, while the lone 三 stays.
  const TextCase cases[] = {
      {"二零二四年三月五号", "2024年3月5号"},
      {"五月一日", "5月1日"},
      {"十一月五日", "11月5日"},
      {"三年五月", "三年5月"},
      {"三月的五号", "3月的五号"},
      {"三月份", "三月份"},
      {"十月", "十月"},
      {"五号", "五号"},
  };
  expect_converted(cases);
}

TEST(ChineseNumeralsTest, ConvertsLongDigitRuns) {
  // Five plain digits are enough to convert; four stay as words at the end of the text but change
  // before a full stop. A unit at the end, as in 一二三四五十, stops the conversion. The 29-digit card
  // number does not fit in 64 bits, so its digits must be carried over one by one, not through an
  // integer.
  const TextCase cases[] = {
      {"电话一二三四五", "电话12345"},
      {"一二三四。", "1234。"},
      {"一二三四五六七八九零", "1234567890"},
      {"一二三四", "一二三四"},
      {"一二三四五十", "一二三四五十"},
      {"二〇二四", "二〇二四"},
      {"卡号一二三四五六七八九零一二三四五六七八九零一二三四五六七八九", "卡号12345678901234567890123456789"},
  };
  expect_converted(cases);
}

TEST(ChineseNumeralsTest, TextWithoutNumeralsIsUnchanged) {
  for (const char* text : {"", "你好，世界", "hello 123", "分之"}) EXPECT_EQ(convert_chinese_numbers(text), text);
}

}  // namespace
}  // namespace quorin::transcribe::text
