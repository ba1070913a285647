/*
 * Checks two conversions of desktop input: locale names to language tags, and dropped addresses to
 * local paths.
 */
#include <gtest/gtest.h>

#include "desktop/desktop.h"

namespace quorin::desktop {
namespace {

TEST(PreferredLanguagesTest, FromLocaleNames) {
  // "zh_CN.UTF-8" and "zh_CN" both become "zh-CN" and are listed once, in order of first
  // appearance; "C" names no language.
  EXPECT_EQ(preferred_languages({"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}),
            (std::vector<std::string>{"zh-CN", "zh"}));
  EXPECT_EQ(preferred_languages({"en_US.UTF-8", "en_US", "en", "de_DE@euro", "de_DE", "C"}),
            (std::vector<std::string>{"en-US", "en", "de-DE"}));
  EXPECT_TRUE(preferred_languages({"C", "POSIX"}).empty());
}

TEST(DroppedPathsTest, LocalFilesOnly) {
  // Percent-encoded bytes are decoded as UTF-8, and the web address is dropped without disturbing
  // the order of the rest.
  EXPECT_EQ(
      dropped_paths({"file:///home/u/%E4%BC%9A%E8%AE%AE.mp3", "https://example.com/a.mp3", "file:///tmp/a%20b.wav"}),
      (std::vector<std::string>{"/home/u/会议.mp3", "/tmp/a b.wav"}));
}

}  // namespace
}  // namespace quorin::desktop
