/*
 * Checks that the settings file, the values in AppState and the snapshots sent to the interface
 * agree. startup_bootstrap copies the file into the state at version 1 without an event; each
 * setter then saves the file, refreshes the state, raises the version by one and emits the new
 * snapshot. A query reads the preferences from the file but takes the version as it stands. Two
 * threads calling setters at once must still leave state and file equal.
 */
#include <thread>

#include <gtest/gtest.h>

#include "commands.h"
#include "core/application.h"
#include "hotkey/hotkey_fixture.h"
#include "lib.h"
#include "settings/refresh.h"
#include "settings/setters.h"
#include "settings/settings_state.h"
#include "settings/startup_bootstrap.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin {
namespace {

// Used for both halves of the expected snapshot. The answer is compared as text, so the order of
// the keys matters as well as their values.
const std::string kDefaultFlags =
    R"({"filter_filler_words":false,"save_dataset":false,"remove_trailing_period":false,)"
    R"("convert_chinese_number":false,"hold_to_record":true,"floating_ball_enabled":true,)"
    R"("mute_on_recording":false,"keep_microphone_alive":false,"keep_output_in_clipboard":false})";

// Goes through the full application setup, which runs the bootstrap and so brings the version to
// 1.
TEST(SettingsSnapshotTest, FreshStartAnswersTheDefaultsAtVersionOneTwice) {
  test::TempHome home;
  test::LogCapture log;
  test::FakeDevices devices;
  Application app(devices.devices());
  register_all_commands(app.dispatcher(), hotkey::test_support::unconnected_hotkeys());
  ASSERT_TRUE(setup_app(app));
  const std::string expected =
      R"({"preference":)" + kDefaultFlags + R"(,"effective":)" + kDefaultFlags + R"(,"snapshot_version":1})";
  // Asking twice shows that a query does not raise the version.
  for (int i = 0; i < 2; ++i) {
    auto answer = app.dispatcher().call("get_system_settings_snapshot");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, expected);
  }
  EXPECT_TRUE(
      log.contains("[Settings] 已刷新(trigger=startup_bootstrap), save_dataset=false (配置: false), "
                   "filter_filler_words=false (配置: false)"));
  EXPECT_TRUE(
      log.contains("[Settings] 启动初始化: remove_trailing_period=false, convert_chinese_numbers=false, "
                   "save_dataset=false (配置: false), filter_filler_words=false (配置: false)"));
  // Neither starting nor asking writes the defaults to disk.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "ui_settings.json"));
}

// Sets flags to the opposite of their defaults, so a value that was not copied from the file shows
// up.
TEST(SettingsSnapshotTest, BootstrapCopiesTheFileIntoAppStateWithoutAnEvent) {
  test::TempHome home;
  settings::UiSettings ui;
  ui.remove_trailing_period = true;
  ui.convert_chinese_number = true;
  ui.save_dataset = true;
  ui.filter_filler_words = true;
  ui.keep_output_in_clipboard = true;
  ui.hold_to_record = false;
  // The file has to be written before the bootstrap, which reads it once.
  ASSERT_TRUE(settings::save_ui_settings(ui));
  test::FakeApp app;
  settings::startup_bootstrap(app.state());
  AppState& s = app.state();
  EXPECT_TRUE(s.remove_trailing_period.get());
  EXPECT_TRUE(s.convert_chinese_number.get());
  EXPECT_TRUE(s.save_dataset.get());
  EXPECT_TRUE(s.filter_filler_words.get());
  // Four settings have a field of their own in the state, while effective_flags holds the whole
  // set. Both forms are filled by the same bootstrap and must agree.
  EXPECT_EQ(s.effective_flags.get(), settings::flags_from_ui_settings(ui));
  EXPECT_TRUE(s.effective_flags.get().keep_output_in_clipboard);
  EXPECT_FALSE(s.effective_flags.get().hold_to_record);
  EXPECT_EQ(s.snapshot_version.load(), 1u);
  // The bootstrap stays silent, unlike refresh_and_emit_settings.
  EXPECT_TRUE(app.events().empty());
}

// The bootstrap takes version 1, so the three changes below get 2, 3 and 4.
TEST(SettingsSnapshotTest, EachChangeIsAnnouncedWithTheNextVersion) {
  test::TempHome home;
  test::LogCapture log;
  test::FakeApp app;
  settings::startup_bootstrap(app.state());

  auto first = settings::set_filter_filler_words(app, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(app.state().filter_filler_words.get());  // written before the setter returns
  auto second = settings::set_dataset_settings(app, true, std::nullopt);
  ASSERT_TRUE(second);
  // A refresh with nothing changed still takes a new version and emits an event. The trigger name
  // reaches the log line checked at the end.
  auto third = settings::refresh_and_emit_settings(app, "logout");

  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_FALSE(events[i].label.has_value());
    EXPECT_EQ(events[i].event, "settings-state-updated");
    // The first event has index 0 and version 2, hence i + 2.
    EXPECT_EQ(events[i].payload["snapshot_version"], i + 2);
  }
  // The caller and the listeners get the same snapshot, so the setter's return value can be used
  // without waiting for the event.
  EXPECT_EQ(events[0].payload, settings::to_json(*first));
  EXPECT_EQ(third.snapshot_version, 4u);
  EXPECT_TRUE(third.preference.filter_filler_words);
  EXPECT_TRUE(third.preference.save_dataset);
  EXPECT_EQ(third.effective, third.preference);
  EXPECT_TRUE(app.state().save_dataset.get());
  EXPECT_EQ(settings::load_ui_settings().dataset_dir, "dataset");  // no folder given: kept
  EXPECT_TRUE(log.contains("[Settings] 填充词过滤偏好已保存: preference=true, effective=true"));
  EXPECT_TRUE(log.contains("[Settings] 数据集偏好已保存: preference=true, effective=true, dataset_dir=dataset"));
  EXPECT_TRUE(
      log.contains("[Settings] 已刷新(trigger=logout), save_dataset=true (配置: true), "
                   "filter_filler_words=true (配置: true)"));
}

// The folder is stored even while saving recordings is off, and a later call without a folder
// changes the switch alone.
TEST(SettingsSnapshotTest, DatasetFolderIsReplacedOnlyWhenGiven) {
  test::TempHome home;
  test::FakeApp app;
  ASSERT_TRUE(settings::set_dataset_settings(app, false, std::string("/tmp/录音")));
  EXPECT_EQ(settings::load_ui_settings().dataset_dir, "/tmp/录音");
  ASSERT_TRUE(settings::set_dataset_settings(app, true, std::nullopt));
  EXPECT_EQ(settings::load_ui_settings().dataset_dir, "/tmp/录音");
  EXPECT_TRUE(settings::load_ui_settings().save_dataset);
}

TEST(SettingsSnapshotTest, FailedSaveReturnsItsErrorAndChangesNothing) {
  test::TempHome home;
  test::FakeApp app;
  settings::startup_bootstrap(app.state());
  // A folder under the file's name makes the save fail. The setter must stop there: no event, no
  // new version and no change in the state.
  std::filesystem::create_directories(home.data_dir() / "ui_settings.json");
  auto result = settings::set_filter_filler_words(app, true);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("写入 ui_settings.json 失败: ")) << result.error();
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(app.state().snapshot_version.load(), 1u);
  EXPECT_FALSE(app.state().filter_filler_words.get());
}

TEST(SettingsSnapshotTest, QueryReadsTheFileButWritesNothing) {
  test::TempHome home;
  test::FakeApp app;
  settings::startup_bootstrap(app.state());
  settings::UiSettings ui;
  ui.mute_on_recording = true;
  ui.filter_filler_words = true;
  // Saving directly skips the refresh, so from here on the file and the state differ.
  ASSERT_TRUE(settings::save_ui_settings(ui));  // behind the program's back
  // The preference comes from the file, so the change is visible in the answer, while the state
  // and its version stay where the bootstrap left them.
  auto snapshot = settings::get_system_settings_snapshot(app.state());
  EXPECT_TRUE(snapshot.preference.mute_on_recording);
  EXPECT_EQ(snapshot.snapshot_version, 1u);
  EXPECT_FALSE(app.state().filter_filler_words.get());
  EXPECT_EQ(app.state().snapshot_version.load(), 1u);
}

// Every setter saves and then refreshes. Whatever the interleaving of two setters, once
// both have returned AppState holds what the file holds: the refresh with the later version
// never carries the older content.
TEST(SettingsSnapshotTest, ConcurrentSettersLeaveAppStateEqualToTheFile) {
  test::TempHome home;
  test::FakeApp app;
  settings::startup_bootstrap(app.state());
  size_t mismatches = 0;
  // One pair of threads may happen to run one after the other, so the race is repeated to meet
  // different interleavings.
  constexpr int kTrials = 100;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::thread on([&app] { EXPECT_TRUE(settings::set_filter_filler_words(app, true)); });
    std::thread off([&app] { EXPECT_TRUE(settings::set_filter_filler_words(app, false)); });
    // Both threads must have finished before the comparison, since the guarantee only holds once
    // no setter is running.
    on.join();
    off.join();
    // Either value is a correct outcome. What counts is that the state follows whichever setter
    // wrote the file last.
    const bool stored = settings::load_ui_settings().filter_filler_words;
    mismatches += app.state().filter_filler_words.get() != stored ||
                  app.state().effective_flags.get().filter_filler_words != stored;
  }
  EXPECT_EQ(mismatches, 0u);
  // One version from the bootstrap and one for each of the two setters in 100 trials gives 201. A
  // lower number would mean that two refreshes had shared a version.
  EXPECT_EQ(app.state().snapshot_version.load(), 1u + 2 * kTrials);
}

}  // namespace
}  // namespace quorin
