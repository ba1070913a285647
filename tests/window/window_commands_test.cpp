/*
 * Runs the window, autostart and settings commands through a Dispatcher on a fake app and a
 * temporary home. Window commands are checked by the ordered calls the fake window records,
 * autostart by the desktop entry on disk, and settings by the saved file and the events sent. A
 * setting is saved first and announced afterwards, so a failed save or a malformed request leaves
 * no event behind. The last test calls the autostart function directly to check how it escapes a
 * path.
 */
#include "window/window_commands.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "core/dispatcher.h"
#include "platform/system/autostart.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin {
namespace {

class WindowCommandTest : public ::testing::Test {
 protected:
  WindowCommandTest() : dispatcher(app) { window::register_commands(dispatcher); }
  Dispatcher::Answer call(const std::string& name, const std::string& args) { return dispatcher.call(name, args); }
  // Comes before app so that the temporary folders are in place when the app is built, and app
  // comes before the dispatcher that takes it.
  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher;
};

TEST_F(WindowCommandTest, OperationsInOrder) {
  struct Case {
    const char* command;
    const char* label;
    bool start_visible;
    std::vector<std::string> calls;
  };
  // Only the widget changes its taskbar entry: it is hidden from the taskbar before it is shown
  // and put back before it is minimized. Showing through the toggle leaves out the unminimize step
  // that show_window has.
  const std::vector<Case> cases = {
      {"show_window", "widget", false, {"set_skip_taskbar(true)", "show", "set_focus", "unminimize"}},
      {"show_window", "settings", false, {"show", "set_focus", "unminimize"}},
      {"hide_window", "settings", true, {"hide"}},
      {"minimize_window", "widget", true, {"set_skip_taskbar(false)", "minimize"}},
      {"minimize_window", "onboarding", true, {"minimize"}},
      {"toggle_window_visibility", "settings", false, {"show", "set_focus"}},
      {"toggle_window_visibility", "settings", true, {"hide"}},
  };
  for (const auto& c : cases) {
    test::FakeApp fresh;
    Dispatcher d(fresh);
    window::register_commands(d);
    auto w = fresh.add_window(c.label);
    if (c.start_visible) (void)w->show();
    // Making the window visible is itself a recorded call, so only the calls after this point are
    // compared.
    const size_t before = w->calls().size();
    // Doubled braces are fmt's escape for single ones, so the widget gives {"label":"widget"}.
    auto answer = d.call(c.command, fmt::format(R"({{"label":"{}"}})", c.label));
    EXPECT_TRUE(answer.ok) << c.command;
    EXPECT_EQ(answer.json, "null");
    auto calls = w->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.calls) << c.command << " " << c.label;
  }
}

TEST_F(WindowCommandTest, MissingWindowSucceedsAndFailuresStopTheSequence) {
  // A label that matches no window is not an error: the answer is the same null as after a
  // successful call.
  for (const char* cmd : {"show_window", "hide_window", "minimize_window", "toggle_window_visibility"})
    EXPECT_EQ(call(cmd, R"({"label":"nowhere"})").json, "null") << cmd;

  auto widget = app.add_window("widget");
  widget->fail_with("BadWindow");
  // Skip-taskbar failing is ignored; the failing show ends the command with its text.
  auto answer = call("show_window", R"({"label":"widget"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"BadWindow\"");
  // The list ends at show: set_focus and unminimize are not tried once show has failed.
  EXPECT_EQ(widget->calls(), (std::vector<std::string>{"set_skip_taskbar(true)", "show"}));

  // A failed visibility query counts as hidden.
  auto settings = app.add_window("settings");
  settings->fail_with("gone");
  EXPECT_FALSE(call("toggle_window_visibility", R"({"label":"settings"})").ok);
  // Taken as hidden, the window is shown rather than hidden, and that show is what fails. The
  // visibility query itself is not in the recorded calls.
  EXPECT_EQ(settings->calls(), std::vector<std::string>{"show"});

  // A missing label is an error, unlike a label that matches no window.
  EXPECT_FALSE(call("show_window", "{}").ok);
}

TEST_F(WindowCommandTest, AutostartEntry) {
  test::LogCapture log;
  const auto entry = home.config_dir() / "autostart" / "Quorin.desktop";
  EXPECT_EQ(call("get_autostart_enabled", "{}").json, "false");
  // The answer says that the request succeeded, not what the new state is, so disabling also gives
  // true.
  EXPECT_EQ(call("set_autostart_enabled", R"({"enabled":false})").json, "true");  // nothing to remove is fine

  auto enabled = call("set_autostart_enabled", R"({"enabled":true})");
  EXPECT_TRUE(enabled.ok);
  EXPECT_EQ(enabled.json, "true");
  const std::string text = test::read_text(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  // The program's path differs per build, so only its start is checked: an opening quote and an
  // absolute path.
  EXPECT_NE(text.find("\nExec=\"/"), std::string::npos) << text;
  // The entry shows the icon that the installed menu entry shows.
  EXPECT_NE(text.find(std::string("\nIcon=") + build::kAppId + "\n"), std::string::npos) << text;
  EXPECT_EQ(call("get_autostart_enabled", "{}").json, "true");

  EXPECT_EQ(call("set_autostart_enabled", R"({"enabled":false})").json, "true");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("get_autostart_enabled", "{}").json, "false");

  EXPECT_TRUE(log.contains("查询自启动状态: 已禁用"));
  EXPECT_TRUE(log.contains("查询自启动状态: 已启用"));
  EXPECT_TRUE(log.contains("已启用开机自启动"));
  // One line from the disable that had nothing to remove and one from the disable that deleted the
  // entry.
  EXPECT_EQ(log.count_containing("已禁用开机自启动"), 2u);
}

TEST_F(WindowCommandTest, SwitchesSaveRefreshAndAnnounce) {
  test::LogCapture log;
  EXPECT_EQ(call("get_floating_ball_enabled", "{}").json, "true");
  EXPECT_EQ(call("get_mute_on_recording", "{}").json, "false");

  EXPECT_EQ(call("set_floating_ball_enabled", R"({"enabled":false})").json, "null");
  EXPECT_EQ(call("set_mute_on_recording", R"({"enabled":true})").json, "null");
  EXPECT_EQ(call("get_floating_ball_enabled", "{}").json, "false");
  EXPECT_EQ(call("get_mute_on_recording", "{}").json, "true");
  EXPECT_TRUE(log.contains("悬浮球设置已更新: 已禁用"));
  EXPECT_TRUE(log.contains("录音时静音设置已更新: 已启用"));

  // One event per setter and none from the getters, in the order of the calls.
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "settings-state-updated");
  EXPECT_EQ(events[0].payload["preference"]["floating_ball_enabled"], false);
  EXPECT_EQ(events[1].payload["effective"]["mute_on_recording"], true);
  // The version has to grow from one event to the next, so a receiver can tell which snapshot is
  // newer.
  EXPECT_LT(events[0].payload["snapshot_version"].get<uint64_t>(),
            events[1].payload["snapshot_version"].get<uint64_t>());

  // A text where a boolean belongs is refused before anything is announced, so the event count
  // stays at two.
  auto bad = call("set_mute_on_recording", R"({"enabled":"yes"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(WindowCommandTest, SaveUiSettingsReplacesTheWholeRecord) {
  test::LogCapture log;
  // Moves the setting away from its default of false. Finding false in the file afterwards proves
  // that the save replaced the record and did not merge into it.
  EXPECT_EQ(call("set_mute_on_recording", R"({"enabled":true})").json, "null");
  auto saved = call("save_ui_settings_command", R"({"settings":{"recording_hotkey":"F9","hold_to_record":false}})");
  EXPECT_EQ(saved.json, "null");
  EXPECT_TRUE(log.contains("[UI设置] 配置已保存"));
  const std::string text = test::read_text(home.data_dir() / "ui_settings.json");
  EXPECT_NE(text.find("\"recording_hotkey\": \"F9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"mute_on_recording\": false"), std::string::npos) << "missing keys take their defaults";
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_EQ(app.events()[1].payload["preference"]["hold_to_record"], false);

  // A value of the wrong type and a missing settings object both fail, and neither adds an event.
  EXPECT_FALSE(call("save_ui_settings_command", R"({"settings":{"hold_to_record":"no"}})").ok);
  EXPECT_FALSE(call("save_ui_settings_command", "{}").ok);
  EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(WindowCommandTest, FailedSaveChangesNothingElse) {
  std::filesystem::create_directories(home.data_dir().parent_path());
  // A file where the data folder belongs makes every save fail. Its parent has to exist first, or
  // this file could not be written.
  test::write_text(home.data_dir(), "in the way");
  for (const char* cmd : {"set_floating_ball_enabled", "set_mute_on_recording"}) {
    auto answer = call(cmd, R"({"enabled":false})");
    EXPECT_FALSE(answer.ok) << cmd;
  }
  EXPECT_FALSE(call("save_ui_settings_command", R"({"settings":{}})").ok);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(WindowCommandTest, AutostartFailuresCarryTheirPrefix) {
  // The autostart folder's place is taken by a file.
  std::filesystem::create_directories(home.config_dir());
  test::write_text(home.config_dir() / "autostart", "not a folder");
  auto answer = call("set_autostart_enabled", R"({"enabled":true})");
  EXPECT_FALSE(answer.ok);
  // The answer is a JSON string, hence the leading quote. The system's own reason follows the
  // prefix, so only the start is compared.
  EXPECT_TRUE(answer.json.starts_with("\"启用自启动失败: ")) << answer.json;
}

}  // namespace
}  // namespace quorin

namespace quorin::platform::system {
namespace {

TEST(AutostartEntryTest, ExecQuotesTheProgramPath) {
  test::TempHome home;
  // The path holds each character that needs care. A percent sign is doubled, as a single one
  // starts a field code. Dollar sign, quote and backslash get a backslash for the quoted argument,
  // and each backslash is then doubled for the entry file's string format. In the file, $HOME has
  // two backslashes before it, and the one backslash in a\b becomes four.
  ASSERT_TRUE(autostart_enable("/opt/my app/$HOME/50%/\"q\"/a\\b/quorin"));
  const std::string text = test::read_text(*autostart_entry_path());
  EXPECT_NE(text.find("\nExec=\"/opt/my app/\\\\$HOME/50%%/\\\\\"q\\\\\"/a\\\\\\\\b/quorin\"\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace quorin::platform::system
