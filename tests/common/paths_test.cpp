/*
 * Checks where the application's data folder and log file are placed, and which error is reported
 * when that place cannot be determined or created. The tests set up a TempHome before the first
 * lookup, because the answers depend on XDG_DATA_HOME and HOME, and then change those variables to
 * steer the outcome.
 */
#include "common/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin {
namespace {

TEST(AppDataPathTest, CreatesFolderOnceAndReturnsSamePath) {
  test::TempHome home;
  ASSERT_FALSE(std::filesystem::exists(home.data_dir()));
  auto first = app_data_path("ui_settings.json");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, home.data_dir() / "ui_settings.json");
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  // The lookup makes the folder but not the file, so a caller still has to expect that nothing
  // exists at the returned path.
  EXPECT_FALSE(std::filesystem::exists(*first));
  auto second = app_data_path("ui_settings.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

TEST(AppDataPathTest, FallsBackToHomeAndReportsMissingHome) {
  test::TempHome home;
  ::unsetenv("XDG_DATA_HOME");
  auto p = app_data_path("x");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, home.home() / ".local/share/Quorin/x");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative XDG_DATA_HOME counts as unset: the path comes from HOME again, not from the working
  // directory.
  EXPECT_EQ(*app_data_path("x"), home.home() / ".local/share/Quorin/x");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto missing = app_data_path("x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("获取应用数据目录失败: ")) << missing.error();
}

TEST(AppDataPathTest, UncreatableFolderIsAnError) {
  test::TempHome home;
  // A regular file stands where a parent folder is needed, so creating a folder below it fails
  // whatever rights the user has.
  test::write_text(home.home() / "blocker", "");
  ::setenv("XDG_DATA_HOME", (home.home() / "blocker").c_str(), 1);
  auto p = app_data_path("x");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("创建应用数据目录失败: ")) << p.error();
}

TEST(LogFilePathTest, InsideDataFolder) {
  test::TempHome home;
  EXPECT_EQ(*log_file_path(), home.data_dir() / "logs" / "Quorin.log");
}

}  // namespace
}  // namespace quorin
