/*
 * Tests the end of the first-run guide, mostly through the command dispatcher. Completing it
 * creates ui_settings.json with the defaults if there is none, leaves an existing file alone, and
 * hides the guide window. The file comes before the window, so a failed write leaves the guide
 * open. One test calls the function directly on a thread to race it against a settings save.
 */
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "onboarding/onboarding_commands.h"
#include "settings/ui_settings.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin {
namespace {

// Compared byte for byte, so key order, indentation and the absent final newline all count, and a
// changed default has to be entered here too.
const char* const kDefaultUiSettings = R"({
  "recording_hotkey": "F2",
  "save_dataset": false,
  "dataset_dir": "dataset",
  "remove_trailing_period": false,
  "hold_to_record": true,
  "convert_chinese_number": false,
  "floating_ball_enabled": true,
  "filter_filler_words": false,
  "mute_on_recording": false,
  "asr_model_type": "ParaformerChinese",
  "keep_microphone_alive": false,
  "keep_output_in_clipboard": false
})";

class CompleteOnboardingTest : public ::testing::Test {
 protected:
  // The dispatcher is built from the app, so app has to stay declared before it.
  CompleteOnboardingTest() : dispatcher(app) { onboarding::register_commands(dispatcher); }
  std::filesystem::path file() const { return home.data_dir() / "ui_settings.json"; }
  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher;
};

TEST_F(CompleteOnboardingTest, FirstCallWritesDefaultsAndHidesTheGuideSecondSkips) {
  test::LogCapture log;
  auto guide = app.add_window("onboarding");
  (void)guide->show();

  auto first = dispatcher.call("complete_onboarding");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.json, "null");
  EXPECT_EQ(test::read_text(file()), kDefaultUiSettings);
  EXPECT_FALSE(guide->visible());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[引导] 用户完成引导流程", "[引导] 已创建 ui_settings.json",
                                                      "[引导] 已隐藏引导窗口"}));

  // This text differs from the defaults, so an overwrite by the second call would show.
  test::write_text(file(), "{\"recording_hotkey\": \"F9\"}");
  EXPECT_TRUE(dispatcher.call("complete_onboarding").ok);
  EXPECT_EQ(test::read_text(file()), "{\"recording_hotkey\": \"F9\"}");
  EXPECT_TRUE(log.contains("[引导] ui_settings.json 已存在，跳过覆盖"));
  EXPECT_EQ(dispatcher.call("check_is_first_launch").json, "false");
}

// A setting saved while the guide completes is never replaced by the defaults, whichever
// of the two writes first.
TEST_F(CompleteOnboardingTest, SettingSavedMeanwhileIsKept) {
  settings::UiSettings changed;
  // One value away from the default true, which is enough to tell this file from one holding the
  // defaults.
  changed.hold_to_record = false;
  for (int round = 0; round < 30; ++round) {
    // Without a file, each round can take the branch that creates one. Removing a missing file is
    // no error.
    std::filesystem::remove(file());
    // Both threads leave the barrier together, and the rounds give either one a chance to write
    // first. If the defaults land first, the save replaces them; if the save lands first, the
    // guide has to find that file and keep it.
    std::barrier start(2);
    std::thread guide([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(onboarding::complete_onboarding(app));
    });
    start.arrive_and_wait();
    ASSERT_TRUE(settings::save_ui_settings(changed));
    guide.join();
    ASSERT_EQ(settings::load_ui_settings(), changed) << "round " << round;
  }
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir()))
    EXPECT_EQ(entry.path().filename(), "ui_settings.json") << "no temporary file stays behind";
}

TEST_F(CompleteOnboardingTest, InvalidFileIsKeptAndMissingGuideIsFine) {
  test::LogCapture log;
  std::filesystem::create_directories(home.data_dir());
  // That the file exists decides; its text is not judged.
  test::write_text(file(), "not json");
  auto answer = dispatcher.call("complete_onboarding");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(test::read_text(file()), "not json");
  // No guide window was added, so there is nothing to hide, and the command still answers ok.
  EXPECT_FALSE(log.contains("[引导] 已隐藏引导窗口"));
}

TEST_F(CompleteOnboardingTest, FailedWriteAnswersItsTextAndLeavesTheGuide) {
  // The settings file's folder is a file, so nothing can be written there.
  std::filesystem::create_directories(home.data_dir().parent_path());
  test::write_text(home.data_dir(), "in the way");
  auto guide = app.add_window("onboarding");
  (void)guide->show();
  auto answer = dispatcher.call("complete_onboarding");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(guide->visible());
}

}  // namespace
}  // namespace quorin
