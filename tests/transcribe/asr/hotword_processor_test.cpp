/*
 * Checks how hotwords become the fixed-width id matrix for the contextual model. Each usable
 * hotword gives one row, padded with zeros to ten ids, and a closing row always ends the matrix.
 * Chinese characters are looked up one by one, while a run of letters is looked up as a whole word
 * in seg_dict and falls back to single letters. The first tests use the synthetic model folder;
 * the later ones parse seg_dict text directly or write small folders of their own to reach the
 * loading rules and errors.
 */
#include "transcribe/asr/hotword_processor.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_fixtures.h"
#include "support/test_env.h"

namespace quorin::transcribe::asr {
namespace {

namespace fs = std::filesystem;
using logging::Level;

// Ids in the synthetic contextual folder's tokens.json: 你 3 ... 北 7, 京 8, 手 9, 机 10,
// 上 24, 海 25; the letters a..z are 26..51; then chat@@ 52, g@@ 53, p@@ 54, hel@@ 55, lo 56,
// i@@ 57, phone 58. Its seg_dict holds hello, chatgpt and iphone.
constexpr int32_t kBei = 7, kJing = 8, kShou = 9, kJi = 10, kShang = 24, kHai = 25;
// For lower-case a to z only: 't' is the 20th letter, so 26 + 19 = 45.
constexpr int32_t letter(char c) { return 26 + (c - 'a'); }
constexpr int32_t kUnk = HotwordProcessor::kUnkId;

// Built at the first call and shared by the tests in the process. Throwing on failure makes a
// missing fixture show its own error instead of a crash at the dereference.
const HotwordProcessor& fixture_processor() {
  static const auto processor = HotwordProcessor::create(test::model_fixture_dir(test::kContextualModelId));
  if (!processor) throw std::runtime_error(processor.error());
  return *processor;
}

// The rows of a result without their zero padding, and the lengths.
struct Rows {
  std::vector<std::vector<int32_t>> ids;
  std::vector<int32_t> lengths;
};

// The matrix is flat, so row r starts at r times the width. The sizes are checked first because
// the slicing below relies on them.
Rows rows_of(const HotwordIds& result) {
  EXPECT_EQ(result.ids.size(), result.rows * HotwordIds::kHotwordWidth);
  EXPECT_EQ(result.lengths.size(), result.rows);
  Rows out;
  for (size_t r = 0; r < result.rows; ++r) {
    auto begin = result.ids.begin() + static_cast<std::ptrdiff_t>(r * HotwordIds::kHotwordWidth);
    // Zeros are stripped from the end only; a zero between other ids stays visible in the
    // comparison.
    std::vector<int32_t> row(begin, begin + HotwordIds::kHotwordWidth);
    while (!row.empty() && row.back() == 0) row.pop_back();
    out.ids.push_back(row);
  }
  out.lengths = result.lengths;
  return out;
}

TEST(HotwordProcessorTest, TokenisesHotwords) {
  const HotwordProcessor& processor = fixture_processor();
  const std::vector<int32_t> closing = {HotwordProcessor::kClosingId};
  // Worked examples: "GPT-4o" loses '-' and '4', and the letters on both sides join to "gpto",
  // which seg_dict lacks, so it is spelled out. "hello world" joins in the same way and no longer
  // matches "hello". A Chinese character does end a run, so "hello北hello" finds the word twice.
  // Digits, full-width signs, kana and hangul give no ids, and a hotword without ids gives no row.
  const struct {
    const char* name;
    std::vector<std::string> hotwords;
    std::vector<std::vector<int32_t>> rows;
    // One less than the number of ids, thus the index of the last one: 北京 has two ids and length
    // 1. It is taken before the cut, so twelve characters give 11 although only ten ids fit.
    std::vector<int32_t> lengths;
  } cases[] = {
      {"empty list", {}, {closing}, {0}},
      {"nothing usable", {"", "  \u3000", "2024", "！！", "Ｃ", "かな", "한글"}, {closing}, {0}},
      {"chinese", {"北京"}, {{kBei, kJing}, closing}, {1, 0}},
      {"missing character", {" 上海滩 "}, {{kShang, kHai, kUnk}, closing}, {2, 0}},
      {"seg_dict word in any case", {"ChatGPT"}, {{52, 53, 54, letter('t')}, closing}, {3, 0}},
      {"letters then chinese", {"iPhone手机"}, {{57, 58, kShou, kJi}, closing}, {3, 0}},
      {"chinese ends a letter run", {"hello北hello"}, {{55, 56, kBei, 55, 56}, closing}, {4, 0}},
      {"other characters join letter runs",
       {"GPT-4o"},
       {{letter('g'), letter('p'), letter('t'), letter('o')}, closing},
       {3, 0}},
      {"blank joins words",
       {"hello world"},
       {{letter('h'), letter('e'), letter('l'), letter('l'), letter('o'), letter('w'), letter('o'), letter('r'),
         letter('l'), letter('d')},
        closing},
       {9, 0}},
      {"cut to ten ids, length kept",
       {"北京北京北京北京北京北京"},
       {{kBei, kJing, kBei, kJing, kBei, kJing, kBei, kJing, kBei, kJing}, closing},
       {11, 0}},
      {"duplicates stay", {"北京", "", "北京"}, {{kBei, kJing}, {kBei, kJing}, closing}, {1, 1, 0}},
      {"CJK extension A is a character", {"\u3400"}, {{kUnk}, closing}, {0, 0}},
      {"outside the CJK ranges", {"\uF900\U00020000"}, {closing}, {0}},
  };
  for (const auto& c : cases) {
    const Rows got = rows_of(processor.process(c.hotwords));
    EXPECT_EQ(got.ids, c.rows) << c.name;
    EXPECT_EQ(got.lengths, c.lengths) << c.name;
  }
}

// Only the first 100 entries are looked at, even when some of them give no row.
TEST(HotwordProcessorTest, LooksAtTheFirstHundredEntriesOnly) {
  // Entry 0 gives no row but uses up one of the hundred places. Entries 1 to 99 give 99 rows, and
  // the closing row makes 100. If empty entries were not counted, entry 100 would slip in as 京 and
  // there would be 101 rows.
  std::vector<std::string> hotwords(120, "京");
  hotwords[0] = "";
  for (size_t i = 1; i < 100; ++i) hotwords[i] = "北";
  const HotwordIds result = fixture_processor().process(hotwords);
  ASSERT_EQ(result.rows, 100u);
  for (size_t r = 0; r < 99; ++r) EXPECT_EQ(result.ids[r * 10], kBei) << r;
  EXPECT_EQ(result.ids[99 * 10], HotwordProcessor::kClosingId);
}

TEST(HotwordProcessorTest, TraceLinesNameRowsAndShape) {
  const HotwordProcessor& processor = fixture_processor();
  // Starts after the processor exists, because building it logs lines of its own that are not at
  // Trace level.
  test::LogCapture log;
  processor.process({"北京", "GPTs"});
  const std::string target = "quorin_lib::transcribe::hotword_processor";
  std::vector<std::string> got;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, Level::Trace) << line.message;
    EXPECT_EQ(line.target, target);
    got.push_back(line.message);
  }
  // "GPTs" is spelled out as 26 + 6, 26 + 15, 26 + 19 and 26 + 18. The closing row counts in the
  // shape, but not in the number of hotwords: two hotwords, three rows.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "英文热词 'GPTs' 不在 seg_dict 中，按字符处理",
                     "热词 0: ids=[7, 8], len=1",
                     "热词 1: ids=[32, 41, 45, 44], len=3",
                     "热词 2: ids=[1], len=0",
                     "热词处理完成: 2 个热词, 矩阵形状 (3, 10)",
                 }));

  // Even an empty list produces a matrix of one row, so the model input never has zero rows.
  test::LogCapture empty_log;
  processor.process({});
  EXPECT_EQ(empty_log.messages(),
            (std::vector<std::string>{"热词 0: ids=[1], len=0", "热词处理完成: 0 个热词, 矩阵形状 (1, 10)"}));
}

// A line is split at tabs: the first field is the key, the second the value, and further fields
// are ignored. A line without a tab gives no entry. Keys are lower-cased, also beyond ASCII, so
// "WORD" and "word" collide and the later line wins. Blanks around a field stay. A "\\r" is
// removed only as part of "\\r\\n", which is why the last line of the fourth case keeps it.
TEST(HotwordProcessorTest, ReadsSegDictLines) {
  const struct {
    const char* text;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"Hello\thel lo\tx\n", {{"hello", "hel lo"}}},
      {"Hello hel lo x\n", {}},
      {"a\tb\r\nc\td", {{"a", "b"}, {"c", "d"}}},
      {"a\tb\r\nc\td\r", {{"a", "b"}, {"c", "d\r"}}},
      {"WORD\tx\nword\ty\n", {{"word", "y"}}},
      {"ÄBC\tz\n", {{"äbc", "z"}}},
      {" sp \t v \n", {{" sp ", " v "}}},
      {"w\t\n\n\t\n", {{"w", ""}, {"", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_seg_dict(c.text);
    // Comparing sizes catches surplus entries, which the lookups below would not notice.
    EXPECT_EQ(parsed.size(), c.entries.size()) << c.text;
    for (const auto& [key, value] : c.entries) {
      auto it = parsed.find(key);
      ASSERT_NE(it, parsed.end()) << c.text << " / " << key;
      EXPECT_EQ(it->second, value) << c.text;
    }
  }
}

class HotwordProcessorFolderTest : public ::testing::Test {
 protected:
  test::TempHome home;
  // Built from `home`, so it has to be declared after it.
  fs::path dir = home.home() / "model";

  void write(const std::string& tokens, const std::string& seg_dict) {
    fs::create_directories(dir);
    test::write_text(dir / "tokens.json", tokens);
    test::write_text(dir / "seg_dict", seg_dict);
  }
};

// Pieces split at any run of white space; a piece or letter missing from the vocabulary is
// the unknown id; a token listed twice takes its later position.
TEST_F(HotwordProcessorFolderTest, PiecesAndVocabularyRules) {
  // The positions are x 2, then ab@@ 3, c 4, x again 5 and d 6. The value of "abc" ends at its
  // second tab, so c and zz are not part of it and 3 is the only id. U+3000 separates pieces, so
  // "abd" gives 3 and 6. The letter q is in no token.
  write(R"(["<blank>", "<s>", "x", "ab@@", "c", "x", "d"])", "abc\tab@@ \t  c   zz\nABD\tab@@\u3000d\n");
  test::LogCapture log;
  auto processor = HotwordProcessor::create(dir);
  ASSERT_TRUE(processor) << processor.error();
  EXPECT_EQ(processor->english_hotword_ids("ABC"), (std::vector<int32_t>{3}));
  EXPECT_EQ(processor->english_hotword_ids("abd"), (std::vector<int32_t>{3, 6}));
  EXPECT_EQ(processor->english_hotword_ids("xq"), (std::vector<int32_t>{5, kUnk}));

  const std::string target = "quorin_lib::transcribe::hotword_processor";
  // The lookups above log as well; their lines are left out so that those from the construction
  // remain.
  std::vector<test::LogCapture::Line> construction;
  for (const auto& line : log.lines())
    if (line.message.find("英文热词") == std::string::npos) construction.push_back(line);
  ASSERT_EQ(construction.size(), 3u);
  EXPECT_EQ(construction[0].level, Level::Info);
  EXPECT_EQ(construction[0].message, "初始化热词处理器");
  EXPECT_EQ(construction[1].level, Level::Debug);
  // Seven list items but six tokens, because x is counted once.
  EXPECT_EQ(construction[1].message, "加载词表完成，共 6 个 token");
  EXPECT_EQ(construction[2].level, Level::Debug);
  EXPECT_EQ(construction[2].message, "加载 seg_dict 完成，共 2 个词条");
  for (const auto& line : construction) EXPECT_EQ(line.target, target);
}

// Each case spoils one file and leaves the other valid, so the error can come from one place only.
// C3 starts a two-byte UTF-8 sequence that the line feed then breaks off.
TEST_F(HotwordProcessorFolderTest, ConstructionFailures) {
  const struct {
    const char* name;
    const char* tokens;  // nullptr: no file
    const char* seg_dict;
    std::string error;
  } cases[] = {
      {"no tokens.json", nullptr, "a\tb\n", "读取 tokens.json 失败: No such file or directory (os error 2)"},
      {"tokens.json not UTF-8", "[\"\xFF\"]", "a\tb\n", "读取 tokens.json 失败: stream did not contain valid UTF-8"},
      {"tokens.json not a list of texts", "[1, 2]", "a\tb\n", "解析 tokens.json 失败: "},
      {"no seg_dict", "[\"a\"]", nullptr, "读取 seg_dict 失败: No such file or directory (os error 2)"},
      {"seg_dict not UTF-8", "[\"a\"]", "a\t\xC3\n", "读取 seg_dict 失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A file left by the previous case would hide that this one is meant to be absent.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.tokens) test::write_text(dir / "tokens.json", c.tokens);
    if (c.seg_dict) test::write_text(dir / "seg_dict", c.seg_dict);
    auto processor = HotwordProcessor::create(dir);
    ASSERT_FALSE(processor) << c.name;
    // A prefix is compared because the JSON parser adds details of its own after the colon.
    EXPECT_TRUE(processor.error().starts_with(c.error)) << c.name << ": " << processor.error();
  }
}

}  // namespace
}  // namespace quorin::transcribe::asr
