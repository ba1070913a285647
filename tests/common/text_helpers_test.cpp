#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "common/quoted.h"
#include "common/unicode.h"
#include "support/test_env.h"

namespace quorin {
namespace {

TEST(QuotedTest, EscapesLikeAStringLiteral) {
  EXPECT_EQ(quote(std::string_view("C:\\Users\\a \"b\"")), R"("C:\\Users\\a \"b\"")");
  EXPECT_EQ(quote(std::string_view("a\nb\tc\x01")), R"("a\nb\tc\u{1}")");
  EXPECT_EQ(quote(std::filesystem::path("/home/用户/模型")), "\"/home/用户/模型\"");
  EXPECT_EQ(quote_list({"speech", "text"}), R"(["speech", "text"])");
  EXPECT_EQ(quote_list({}), "[]");
}

// A body or path from outside reaches the log as one line of bounded size that still says
// how long the text was.
TEST(QuotedTest, LogExcerptKeepsOneShortLineAndTellsTheLength) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"error":"a\"b"})", 64, R"({"error":"a\"b"})"},
      {"abcdef", 3, "abc…（共 6 字节）"},
      // A character is never cut in half: of "a中文" (3 bytes each) 5 bytes keep "a中", 3 keep "a".
      {"a中文", 5, "a中…（共 7 字节）"},
      {"a中文", 3, "a…（共 7 字节）"},
      // Line breaks in a body cannot forge a log line.
      {"x\r\n[2026-01-01][00:00:00][INFO][quorin] forged", 64, R"(x\r\n[2026-01-01][00:00:00][INFO][quorin] forged)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_excerpt(c.text, c.max), c.expected) << c.text;

  const std::string big(50'000'000, '\n');
  const std::string line = log_excerpt(big);
  EXPECT_LT(line.size(), 2 * kLogExcerptBytes + 64);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.ends_with("…（共 50000000 字节）")) << line.substr(line.size() - 40);
}

TEST(UnicodeTest, ValidUtf8KeepsSequencesAndReplacesEachBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"混合 text 😀", "混合 text 😀"},
      {"a\xFF" "b", "a\uFFFDb"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},        // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"end\xE4\xB8", "end\uFFFD\uFFFD"},  // cut off at the end
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(unicode::to_valid_utf8(in), out);
    EXPECT_EQ(unicode::to_valid_utf8(in), unicode::encode(unicode::decode(in)));
  }
}

TEST(UnicodeTrimTest, UsesWhiteSpaceProperty) {
  EXPECT_EQ(unicode::trim("\u3000 \t词\u00A0语\u2003\n"), "词\u00A0语");
  // U+200B ZERO WIDTH SPACE is not white space.
  EXPECT_EQ(unicode::trim("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(unicode::trim(" \u3000 "), "");
  EXPECT_EQ(unicode::trim_start("  a "), "a ");
  EXPECT_EQ(unicode::trim_end("  a "), "  a");
  EXPECT_EQ(unicode::char_count("a中b"), 3u);
  EXPECT_EQ(unicode::encode(unicode::decode("混合 text 😀")), "混合 text 😀");
}

TEST(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  test::TempHome home;
  const auto target = home.home() / "postprocess.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(*read_file(target), "new");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.home())) ++entries;
  EXPECT_EQ(entries, 1u);
  auto failed = write_file_atomic(home.home() / "missing" / "x.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST(FilesTest, Utf8ReadFailsOnInvalidBytes) {
  test::TempHome home;
  test::write_text(home.home() / "bad.txt", "ok\xC3\x28");
  test::write_text(home.home() / "good.txt", "热词\n");
  EXPECT_EQ(read_utf8_file(home.home() / "bad.txt").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(*read_utf8_file(home.home() / "good.txt"), "热词\n");
  EXPECT_EQ(read_file(home.home() / "none").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
}

}  // namespace
}  // namespace quorin
