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
