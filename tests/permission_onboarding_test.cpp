/*
 * Drives the permission and onboarding commands through a real Dispatcher and checks the JSON text
 * and the log lines that come back. The fixture registers both command sets on one dispatcher
 * bound to a fake app, with a temporary home for the data folder. The permission answers are
 * constants whatever the arguments; the first-launch answer depends on whether ui_settings.json
 * exists under that home.
 */
#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "onboarding/onboarding_commands.h"
#include "permission/permission_commands.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin {
namespace {

class PermissionOnboardingTest : public ::testing::Test {
 protected:
  PermissionOnboardingTest() : dispatcher(app) {
    permission::register_commands(dispatcher);
    onboarding::register_commands(dispatcher);
  }
  // Members are built from top to bottom: the home is in place before the app, and the app before
  // the dispatcher that takes it.
  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher;
};

TEST_F(PermissionOnboardingTest, PermissionCommandsAnswerConstants) {
  test::LogCapture log;
  struct Case {
    const char* command;
    const char* answer;
    // Null where no particular log line is expected; the loop then skips the lookup.
    const char* debug_line;
  };
  const Case cases[] = {
      {"check_microphone_permission", R"("Authorized")", nullptr},
      {"request_microphone_permission", "null", "[权限] 非 macOS 平台，无需请求麦克风权限"},
      {"open_microphone_settings", "null", "[权限] 非 macOS 平台，无法打开麦克风设置"},
      {"check_accessibility_permission", "true", nullptr},
      {"open_accessibility_settings", "null", "[权限] 非 macOS 平台，无法打开辅助功能设置"},
      {"trigger_accessibility_prompt", "null", "[权限] 非 macOS 平台，无需触发辅助功能权限"},
  };
  for (const auto& c : cases) {
    auto a = dispatcher.call(c.command, R"({"ignored": true})");
    EXPECT_TRUE(a.ok) << c.command;
    EXPECT_EQ(a.json, c.answer) << c.command;
    if (c.debug_line) EXPECT_TRUE(log.contains(c.debug_line)) << c.command;
  }
  // Checked after all the calls, so a line at another level or target from any of them fails here.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, logging::Level::Debug);
    EXPECT_EQ(line.target, "quorin_lib::permission::permission_command");
  }
}

TEST_F(PermissionOnboardingTest, FirstLaunchFollowsTheSettingsFile) {
  test::LogCapture log;
  auto first = dispatcher.call("check_is_first_launch");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.json, "true");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "ui_settings.json"));
  EXPECT_TRUE(log.contains("[引导] 检查首次启动: true"));

  // Any file counts, even one that does not parse; it is not read.
  test::write_text(home.data_dir() / "ui_settings.json", "{not json");
  EXPECT_EQ(dispatcher.call("check_is_first_launch").json, "false");
  EXPECT_EQ(test::read_text(home.data_dir() / "ui_settings.json"), "{not json");
  EXPECT_TRUE(log.contains("[引导] 检查首次启动: false"));
}

TEST_F(PermissionOnboardingTest, FirstLaunchReportsMissingDataFolder) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With both variables unset the data folder cannot be worked out, and the command fails instead
  // of answering true or false.
  auto a = dispatcher.call("check_is_first_launch");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("获取应用数据目录失败: "), std::string::npos) << a.json;
}

}  // namespace
}  // namespace quorin
