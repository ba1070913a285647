/*
 * Calls the settings commands with JSON arguments and checks each effect: the answer, the settings
 * file, the flag in memory, the log and the event sent to the windows. Most calls go through a
 * dispatcher; the microphone tests call the function directly, because there they can hand in a
 * fake audio host. Every test has its own temporary home, and tests that go through a table of
 * successful calls build a fresh home and application per case. A derived fixture changes PATH to
 * watch the data set folder being opened.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "hotkey/hotkey_commands.h"
#include "hotkey/hotkey_fixture.h"
#include "platform/audio/fake_audio_input.h"
#include "settings/ui_settings.h"
#include "support/fake_app.h"
#include "support/test_env.h"
#include "transcribe/capture/persistent_audio.h"

namespace quorin {
namespace {

namespace fs = std::filesystem;

class SettingsSwitchTest : public ::testing::Test {
 protected:
  // The hotkeys have no shortcut facility, so the commands run without a display.
  SettingsSwitchTest() : dispatcher(app) {
    hotkey::register_commands(dispatcher, hotkey::test_support::unconnected_hotkeys());
  }
  // The persistent stream belongs to the process, not to the fixture; left open, it would still be
  // running in the next test.
  void TearDown() override { transcribe::capture::close_persistent_audio(); }
  Dispatcher::Answer call(const std::string& name, const std::string& args = "{}") {
    return dispatcher.call(name, args);
  }
  Json stored() { return hotkey::get_ui_settings(); }
  // The settings file cannot be written: the application data folder is taken by a file.
  void block_saving() {
    // Only the parent is created, since the data folder's own path must be free for the file. Call
    // this before anything is saved.
    fs::create_directories(home.data_dir().parent_path());
    test::write_text(home.data_dir(), "in the way");
  }
  // Besides counting, it fails the test if any event, whatever its name, is addressed to a single
  // window.
  size_t settings_events() const {
    size_t n = 0;
    for (const auto& e : app.events()) {
      EXPECT_FALSE(e.label.has_value()) << "the snapshot goes to every window";
      n += e.event == "settings-state-updated";
    }
    return n;
  }

  // The order matters: the home is in place before the application is built, and the dispatcher
  // refers to the application. Destruction runs the other way round.
  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher;
};

TEST_F(SettingsSwitchTest, GettersWithoutASettingsFileGiveTheDefaults) {
  test::LogCapture log;
  // Compared as text, which also fixes the order of the fields; the full settings below are parsed
  // first, so only their content counts.
  EXPECT_EQ(call("get_dataset_settings").json, R"({"save_dataset":false,"dataset_dir":"dataset"})");
  EXPECT_EQ(call("get_hold_to_record_setting").json, "true");
  EXPECT_EQ(call("get_keep_microphone_alive_setting").json, "false");
  EXPECT_EQ(Json::parse(call("get_ui_settings").json), settings::ui_settings_to_json(settings::UiSettings{}));

  struct Case {
    const char* command;
    const char* line;
  };
  const Case flags[] = {
      {"get_remove_trailing_period_setting", "[删除结尾句号] 读取设置: false"},
      {"get_convert_chinese_numbers_setting", "[智能数字转换] 读取设置: false"},
      {"get_filter_filler_words_setting", "[填充词过滤] 读取设置: false"},
  };
  for (const auto& c : flags) EXPECT_EQ(call(c.command).json, "false") << c.command;
  auto lines = log.lines();
  // The log has been captured since before the first getter, so three lines also means that the
  // four calls above logged nothing.
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].level, logging::Level::Debug);
    EXPECT_EQ(lines[i].target, "quorin_lib::hotkey::dataset_command");
    EXPECT_EQ(lines[i].message, flags[i].line);
  }
  // Reading the defaults does not create the file.
  EXPECT_FALSE(fs::exists(home.data_dir() / "ui_settings.json"));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(SettingsSwitchTest, SwitchSettersSaveLogRefreshAndAnnounceOnce) {
  struct Case {
    const char* command;
    bool enabled;
    const char* key;
    const char* getter;  // reads back the effective value, or nullptr
    const char* target;
    const char* line;
    // The name in the refresh line, which is the command without its "_setting" ending.
    const char* trigger;
  };
  // The wording differs by setting: some lines print true or false, the clipboard and microphone
  // lines print 开启 or 关闭. A changed message has to be changed here too.
  const Case cases[] = {
      {"set_remove_trailing_period_setting", true, "remove_trailing_period", "get_remove_trailing_period_setting",
       "quorin_lib::hotkey::dataset_command", "[删除结尾句号] 设置已保存: true", "set_remove_trailing_period"},
      {"set_remove_trailing_period_setting", false, "remove_trailing_period", "get_remove_trailing_period_setting",
       "quorin_lib::hotkey::dataset_command", "[删除结尾句号] 设置已保存: false", "set_remove_trailing_period"},
      {"set_convert_chinese_numbers_setting", true, "convert_chinese_number", "get_convert_chinese_numbers_setting",
       "quorin_lib::hotkey::dataset_command", "[智能数字转换] 设置已保存: true", "set_convert_chinese_numbers"},
      {"set_keep_output_in_clipboard_setting", true, "keep_output_in_clipboard", nullptr,
       "quorin_lib::hotkey::dataset_command", "[保留输出剪贴板] 设置已保存: 开启", "set_keep_output_in_clipboard"},
      {"set_keep_output_in_clipboard_setting", false, "keep_output_in_clipboard", nullptr,
       "quorin_lib::hotkey::dataset_command", "[保留输出剪贴板] 设置已保存: 关闭", "set_keep_output_in_clipboard"},
      {"set_filter_filler_words_setting", true, "filter_filler_words", "get_filter_filler_words_setting",
       "quorin_lib::settings", "[Settings] 填充词过滤偏好已保存: preference=true, effective=true",
       "set_filter_filler_words"},
      // No stream is open: closing does nothing.
      {"set_keep_microphone_alive_setting", false, "keep_microphone_alive", "get_keep_microphone_alive_setting",
       "quorin_lib::hotkey", "麦克风常驻已设置为: 关闭", "set_keep_microphone_alive"},
  };
  for (const auto& c : cases) {
    // A fresh home and application per case, so the single event, the single refresh line and the
    // stored value can only come from this one call.
    test::TempHome fresh_home;
    test::FakeApp fresh;
    Dispatcher d(fresh);
    hotkey::register_commands(d, hotkey::test_support::unconnected_hotkeys());
    test::LogCapture log(logging::Level::Info);
    // Doubled braces are literal ones in fmt: for true this gives {"enabled":true}.
    const std::string args = fmt::format(R"({{"enabled":{}}})", c.enabled);
    auto answer = d.call(c.command, args);
    ASSERT_TRUE(answer.ok) << c.command << " " << answer.json;
    EXPECT_EQ(answer.json, "null");
    // Read from the file, not from memory. Where false is also the default, as for
    // remove_trailing_period, this proves little, and the log line and the event show that the
    // call did its work.
    EXPECT_EQ(settings::ui_settings_to_json(settings::load_ui_settings())[c.key], c.enabled) << c.command;
    if (c.getter) EXPECT_EQ(d.call(c.getter, "{}").json, c.enabled ? "true" : "false") << c.command;

    bool found = false;
    // Looks for the exact message, because counting matches would not show the level and target of
    // the line.
    for (const auto& line : log.lines()) {
      if (line.message != c.line) continue;
      found = true;
      EXPECT_EQ(line.level, logging::Level::Info) << c.command;
      EXPECT_EQ(line.target, c.target) << c.command;
    }
    EXPECT_TRUE(found) << c.line;
    EXPECT_EQ(log.count_containing(fmt::format("已刷新(trigger={})", c.trigger)), 1u) << c.command;

    auto events = fresh.events();
    ASSERT_EQ(events.size(), 1u) << c.command;
    EXPECT_EQ(events[0].event, "settings-state-updated");
    EXPECT_FALSE(events[0].label.has_value());
    // The snapshot already carries the new value, so it is taken after the change.
    EXPECT_EQ(events[0].payload["preference"][c.key], c.enabled) << c.command;
    EXPECT_FALSE(transcribe::capture::is_persistent_audio_running());
  }
}

// A missing, a text and a numeric value are each refused; 1 is not taken for true. The getter, the
// file and the event list then show that no setter ran.
TEST_F(SettingsSwitchTest, ArgumentErrorsReachNoBody) {
  const char* setters[] = {"set_remove_trailing_period_setting", "set_convert_chinese_numbers_setting",
                           "set_keep_output_in_clipboard_setting", "set_filter_filler_words_setting",
                           "set_keep_microphone_alive_setting"};
  for (const char* cmd : setters) {
    for (const char* args : {"{}", R"({"enabled":"yes"})", R"({"enabled":1})"}) {
      EXPECT_FALSE(call(cmd, args).ok) << cmd << " " << args;
    }
  }
  EXPECT_EQ(call("get_remove_trailing_period_setting").json, "false");
  EXPECT_FALSE(fs::exists(home.data_dir() / "ui_settings.json"));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(SettingsSwitchTest, DatasetPayloadForms) {
  struct Case {
    const char* payload;
    const char* stored;  // get_dataset_settings afterwards
  };
  // The payload may be an object or an array in field order. A missing or null folder leaves the
  // stored one, here still the default, while an empty string is a value of its own and is stored.
  // Unknown fields are ignored.
  const Case cases[] = {
      {R"({"save_dataset":true})", R"({"save_dataset":true,"dataset_dir":"dataset"})"},
      {R"({"save_dataset":true,"dataset_dir":null,"other":1})", R"({"save_dataset":true,"dataset_dir":"dataset"})"},
      {R"({"save_dataset":false,"dataset_dir":""})", R"({"save_dataset":false,"dataset_dir":""})"},
      {R"({"save_dataset":true,"dataset_dir":"/srv/samples"})",
       R"({"save_dataset":true,"dataset_dir":"/srv/samples"})"},
      {R"([true,"mine"])", R"({"save_dataset":true,"dataset_dir":"mine"})"},
      {R"([false,null])", R"({"save_dataset":false,"dataset_dir":"dataset"})"},
  };
  for (const auto& c : cases) {
    test::TempHome fresh_home;
    test::FakeApp fresh;
    Dispatcher d(fresh);
    hotkey::register_commands(d, hotkey::test_support::unconnected_hotkeys());
    auto answer = d.call("set_dataset_settings", fmt::format(R"({{"payload":{}}})", c.payload));
    EXPECT_EQ(answer.json, "null") << c.payload;
    EXPECT_EQ(d.call("get_dataset_settings", "{}").json, c.stored) << c.payload;
    ASSERT_EQ(fresh.events().size(), 1u) << c.payload;
    EXPECT_EQ(fresh.events()[0].event, "settings-state-updated");
  }

  // A stored folder survives a payload without one.
  EXPECT_EQ(call("set_dataset_settings", R"({"payload":{"save_dataset":true,"dataset_dir":"kept"}})").json, "null");
  // Here "kept" remains and "dataset" does not come back: leaving the folder out means no change,
  // not a reset.
  EXPECT_EQ(call("set_dataset_settings", R"({"payload":{"save_dataset":false}})").json, "null");
  EXPECT_EQ(call("get_dataset_settings").json, R"({"save_dataset":false,"dataset_dir":"kept"})");
}

TEST_F(SettingsSwitchTest, BadDatasetPayloadsSaveNothing) {
  struct Case {
    const char* args;
    const char* error;  // part of the answer
  };
  // The answer is itself a JSON string, so quotes inside the message arrive escaped; that is why
  // the second case spells out backslashes. An array must have exactly two elements: one or three
  // are refused, although null is accepted as the second.
  const Case cases[] = {
      {R"({"payload":{"dataset_dir":"x"}})", "missing field `save_dataset`"},
      {R"({"payload":{"save_dataset":"yes"}})", "invalid type: string \\\"yes\\\", expected a boolean"},
      {R"({"payload":{"save_dataset":true,"dataset_dir":5}})", "invalid type"},
      {R"({"payload":[true]})", "invalid length 1, expected struct SetDatasetSettingsPayload with 2 elements"},
      {R"({"payload":[true,"a","b"]})", "invalid length 3, expected struct SetDatasetSettingsPayload with 2 elements"},
      {R"({"payload":"on"})", "invalid type"},
      {"{}", "payload"},
  };
  for (const auto& c : cases) {
    auto answer = call("set_dataset_settings", c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    // Only a part is compared, so the text around it may change.
    EXPECT_NE(answer.json.find(c.error), std::string::npos) << c.args << " -> " << answer.json;
  }
  EXPECT_FALSE(fs::exists(home.data_dir() / "ui_settings.json"));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(SettingsSwitchTest, FailedSaveLeavesOnlyTheEarlyFlag) {
  block_saving();
  test::LogCapture log(logging::Level::Info);
  struct Case {
    const char* command;
    const char* args;
    const char* getter;  // getter of the AppState flag, or nullptr
    // The first two setters change the flag in memory before they save, so it stays on after a
    // failed save. The filler word setter leaves its flag off. Moving the save in one of them
    // changes this column.
    bool flag_after;
  };
  const Case cases[] = {
      {"set_remove_trailing_period_setting", R"({"enabled":true})", "get_remove_trailing_period_setting", true},
      {"set_convert_chinese_numbers_setting", R"({"enabled":true})", "get_convert_chinese_numbers_setting", true},
      {"set_filter_filler_words_setting", R"({"enabled":true})", "get_filter_filler_words_setting", false},
      {"set_keep_output_in_clipboard_setting", R"({"enabled":true})", nullptr, false},
      {"set_keep_microphone_alive_setting", R"({"enabled":false})", nullptr, false},
      {"set_dataset_settings", R"({"payload":{"save_dataset":true}})", nullptr, false},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    // An empty JSON string is two quotes, so more than two characters means the error has a text.
    EXPECT_GT(answer.json.size(), 2u) << c.command;
    if (c.getter) EXPECT_EQ(call(c.getter).json, c.flag_after ? "true" : "false") << c.command;
  }
  // The file still reads as the defaults; nothing was logged as saved, refreshed or sent.
  EXPECT_EQ(Json::parse(call("get_ui_settings").json)["remove_trailing_period"], false);
  // The microphone's success line does not contain 已保存, so it needs a check of its own.
  EXPECT_EQ(log.count_containing("已保存"), 0u);
  EXPECT_EQ(log.count_containing("麦克风常驻"), 0u);
  EXPECT_EQ(log.count_containing("已刷新"), 0u);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(SettingsSwitchTest, KeepMicrophoneAliveOpensAndClosesThePersistentStream) {
  // A local host in place of real devices. It goes out of scope before TearDown runs, so the
  // stream has to be closed within the test, as the second call does.
  platform::audio::FakeAudioHost host;
  host.set_config(platform::audio::InputConfig{16000, 1, platform::audio::SampleFormat::F32});
  ASSERT_TRUE(hotkey::set_keep_microphone_alive_setting(app, true, host));
  EXPECT_TRUE(transcribe::capture::is_persistent_audio_running());
  // Exactly one stream is opened for the one call.
  EXPECT_EQ(host.open_streams(), 1u);
  EXPECT_EQ(call("get_keep_microphone_alive_setting").json, "true");

  ASSERT_TRUE(hotkey::set_keep_microphone_alive_setting(app, false, host));
  EXPECT_FALSE(transcribe::capture::is_persistent_audio_running());
  EXPECT_EQ(call("get_keep_microphone_alive_setting").json, "false");
  // One event for switching on and one for switching off.
  EXPECT_EQ(settings_events(), 2u);
}

TEST_F(SettingsSwitchTest, MicrophoneThatCannotOpenIsOnlyAWarning) {
  platform::audio::FakeAudioHost host;
  // Opening the stream will fail, but the setting is saved before or despite that: the call
  // succeeds, the getter says true and the event is sent.
  host.set_device_present(false);
  test::LogCapture log(logging::Level::Info);
  auto done = hotkey::set_keep_microphone_alive_setting(app, true, host);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(transcribe::capture::is_persistent_audio_running());
  EXPECT_EQ(call("get_keep_microphone_alive_setting").json, "true");
  EXPECT_EQ(settings_events(), 1u);

  bool warned = false;
  for (const auto& line : log.lines()) {
    // Start and end are fixed texts; what stands between them is the cause given by the audio
    // layer and is left open.
    if (!line.message.starts_with("常驻音频流初始化失败: ")) continue;
    warned = true;
    EXPECT_EQ(line.level, logging::Level::Warn);
    EXPECT_EQ(line.target, "quorin_lib::hotkey");
    EXPECT_TRUE(line.message.ends_with("，将在下次启动时尝试")) << line.message;
  }
  EXPECT_TRUE(warned);
  // The success line appears along with the warning, since it speaks of the setting and not of the
  // stream.
  EXPECT_TRUE(log.contains("麦克风常驻已设置为: 开启"));
}

// Puts a stand-in xdg-open first on PATH that writes its arguments to a file.
class OpenDatasetDirTest : public SettingsSwitchTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    saved_path_ = path ? path : "";
    // Placed outside the data folder, because one test removes that folder and puts a file in its
    // place.
    bin_ = home.data_dir().parent_path().parent_path() / "fake-bin";
    fs::create_directories(bin_);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // PATH is restored first; it belongs to the whole process and later tests would inherit the
    // change.
    SettingsSwitchTest::TearDown();
  }
  void install_opener() {
    const fs::path script = bin_ / "xdg-open";
    // The script writes the number of arguments and the first one to a temporary file, then
    // renames it. The final name thus appears only with its full content, and the waiting test
    // cannot read half of it.
    test::write_text(script,
                     "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n");
    // Without the execute permission the search along PATH would not run the script. The old PATH
    // stays behind the new folder, because the script itself needs mv.
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  }
  // The opener runs detached; wait for the file it leaves.
  std::string opener_args() {
    const fs::path out = bin_ / "xdg-open.args";
    // Waits at most 500 times 10 ms, about five seconds. If the file never comes, the marker text
    // makes the comparison fail with a readable message.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(out) ? test::read_text(out) : std::string("(never ran)");
  }

  fs::path bin_;
  std::string saved_path_;
};

TEST_F(OpenDatasetDirTest, CreatesTheMissingFolderAndOpensIt) {
  install_opener();
  // The stored folder setting does not move the data set.
  ASSERT_EQ(call("set_dataset_settings", R"({"payload":{"save_dataset":true,"dataset_dir":"/elsewhere"}})").json,
            "null");
  test::LogCapture log(logging::Level::Info);
  const fs::path dir = home.data_dir() / "dataset";
  // Saving the settings has created the data folder but not the data set folder in it, so the
  // command must do that.
  ASSERT_FALSE(fs::exists(dir));
  auto answer = call("open_dataset_dir");
  EXPECT_EQ(answer.json, "null");
  EXPECT_TRUE(fs::is_directory(dir));
  // The count of 1 shows that the path was passed as one argument and not split.
  EXPECT_EQ(opener_args(), "1\n" + dir.string() + "\n");
  auto lines = log.lines();
  // The line of interest is the last one; others may come before it, but back() needs at least
  // one.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().target, "quorin_lib::hotkey::dataset_command");
  EXPECT_EQ(lines.back().message, "[数据集] 已打开目录: \"" + dir.string() + "\"");
}

TEST_F(OpenDatasetDirTest, Failures) {
  // No opener anywhere on PATH: the folder is created and stays.
  ::setenv("PATH", bin_.c_str(), 1);
  // The folder on PATH is empty, since this test does not install the opener.
  auto answer = call("open_dataset_dir");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"打开目录失败: No such file or directory (os error 2)\"");
  // The folder is made before the opener is tried, so it exists even though the call failed.
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "dataset"));

  // The folder's place is taken by a file it cannot be created under.
  fs::remove_all(home.data_dir());
  test::write_text(home.data_dir(), "in the way");
  answer = call("open_dataset_dir");
  EXPECT_FALSE(answer.ok);
  // Only the prefix is compared; the rest is the system's own error text.
  EXPECT_TRUE(answer.json.starts_with("\"创建数据集目录失败: ")) << answer.json;
}

}  // namespace
}  // namespace quorin
