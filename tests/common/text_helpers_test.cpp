#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

  // The bound holds for what is written, after escaping: line breaks take two bytes each,
  // and bytes of an undecoded gzip reply up to six (\u{9f}) or three (U+FFFD).
  std::string binary;
  for (int i = 0; binary.size() < 4096; ++i) binary += static_cast<char>(i * 37 % 256);
  struct Big {
    const char* name;
    std::string text;
  };
  const Big bigs[] = {{"line breaks", std::string(50'000'000, '\n')}, {"binary", binary}};
  for (const auto& [name, text] : bigs) {
    const std::string line = log_excerpt(text);
    const std::string suffix = fmt::format("…（共 {} 字节）", text.size());
    EXPECT_LE(line.size(), kLogExcerptBytes + suffix.size()) << name;
    EXPECT_GT(line.size(), kLogExcerptBytes - 8 + suffix.size()) << name << ": the excerpt uses its room";
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << name;
    EXPECT_TRUE(is_valid_utf8(line)) << name;
    EXPECT_TRUE(line.ends_with(suffix)) << name << ": " << line.substr(line.size() - 40);
  }
}

TEST(UnicodeTest, ValidUtf8KeepsSequencesAndReplacesEachBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"混合 text 😀", "混合 text 😀"},
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"end\xE4\xB8", "end\uFFFD\uFFFD"},      // cut off at the end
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

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `write` with files of this process held to `limit` bytes, as a disk that fills up
// halfway through a save: the write past it fails with EFBIG.
template <typename F>
auto with_file_size_limit(rlim_t limit, F write) {
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = saved;
  lowered.rlim_cur = limit;
  ::setrlimit(RLIMIT_FSIZE, &lowered);
  auto result = write();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  return result;
}

// A save that cannot write all its bytes leaves the target as it was and no partial
// temporary file taking the last free space.
TEST(FilesTest, AFailedWriteLeavesNoTemporary) {
  test::TempHome home;
  const std::string data(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> save;
    bool target_kept;
  };
  const Case cases[] = {
      {"replace_via_temporary", [&](const auto& p) { return replace_via_temporary(p, data, "替换失败: "); }, true},
      {"write_file_atomic", [&](const auto& p) { return write_file_atomic(p, data); }, true},
      {"create_file_exclusive",
       [&](const auto& p) -> std::expected<void, std::string> {
         auto created = create_file_exclusive(p, data);
         if (!created) return std::unexpected(created.error());
         return {};
       },
       false},
  };
  for (const auto& c : cases) {
    const auto dir = home.home() / c.name;
    std::filesystem::create_directories(dir);
    const auto target = dir / "postprocess.json";
    if (c.target_kept) test::write_text(target, "old");
    auto saved = with_file_size_limit(4096, [&] { return c.save(target); });
    ASSERT_FALSE(saved) << c.name;
    EXPECT_NE(saved.error().find("File too large (os error 27)"), std::string::npos) << c.name << ": " << saved.error();
    EXPECT_EQ(names_in(dir), c.target_kept ? std::vector<std::string>{"postprocess.json"} : std::vector<std::string>{})
        << c.name;
    if (c.target_kept) EXPECT_EQ(test::read_text(target), "old") << c.name;
  }
}

// What saves cut short by a kill left beside the program's own files goes at the next start;
// nothing else does, neither other files of those folders nor anything below them.
TEST(FilesTest, LeftoverTemporariesOfOwnFilesAreRemoved) {
  test::TempHome home;
  const auto data = home.data_dir();
  const auto keys = home.config_dir() / "Quorin";
  const auto autostart = home.config_dir() / "autostart";
  for (const auto& dir : {data / "logs", keys, autostart}) std::filesystem::create_directories(dir);
  const std::vector<std::filesystem::path> leftovers = {
      data / "ui_settings.json.tmp-4711-3fa9c01b2e",
      data / "ai_providers.json.tmp-12-0",
      data / "hotwords.txt.tmp",
      data / "postprocess.json.tmp",
      data / "ui_settings.json.new-99-abcdef",
      keys / "data-protection.key.new.tmp-5-1f",
      autostart / "Quorin.desktop.tmp-5-1f",
  };
  const std::vector<std::filesystem::path> kept_files = {
      data / "ui_settings.json",
      data / "notes.tmp.txt",
      data / ".tmp",
      data / "x.json.tmp-abc-1",  // not a process id
      data / "x.json.tmp-1-XYZ",
      data / "x.json.old-1-ab",
      data / "logs" / "Quorin.log.tmp",
      autostart / "other.desktop.tmp-5-1f",
      autostart / "other.desktop.tmp",
  };
  for (const auto& f : leftovers) test::write_text(f, "partial");
  for (const auto& f : kept_files) test::write_text(f, "mine");
  std::filesystem::create_directories(data / "folder.tmp");

  auto removed = remove_own_leftover_temporaries();
  std::sort(removed.begin(), removed.end());
  auto expected = leftovers;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const auto& f : leftovers) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& f : kept_files) EXPECT_EQ(test::read_text(f), "mine") << f;
  EXPECT_TRUE(std::filesystem::is_directory(data / "folder.tmp"));
  EXPECT_TRUE(remove_own_leftover_temporaries().empty());

  std::filesystem::remove_all(home.config_dir());
  EXPECT_TRUE(remove_own_leftover_temporaries().empty()) << "missing folders have none";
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
