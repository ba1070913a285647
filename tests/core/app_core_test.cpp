/*
 * Exercises the shared state record, the reaction to a second launch, the start banner and the way
 * events leave Application. Fake windows record the calls made on them and a LogCapture holds the
 * messages, so whole sequences can be compared, order included. Both are set up before the call
 * under test.
 */
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/application.h"
#include "lib.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin {
namespace {

TEST(AppStateTest, FreshRecord) {
  AppState s;
  EXPECT_EQ(s.asr_engine_status.get(), AsrEngineStatus::loading());
  EXPECT_FALSE(s.is_recording.get());
  EXPECT_EQ(s.current_hotkey.get(), "");
  EXPECT_TRUE(s.replace_dict.get().replace_map.empty());
  EXPECT_TRUE(s.replace_dict.get().case_insensitive);
  EXPECT_EQ(s.snapshot_version.load(), 0u);
  EXPECT_EQ(s.effective_flags.get(), SettingsFlags{});
  EXPECT_FALSE(s.hotkey_gate->last_trigger.has_value());
  EXPECT_FALSE(s.hotkey_gate->pressed.load());
}

TEST(AppStateTest, ActiveTemplateIdIsTakenOnce) {
  AppState s;
  s.active_template_id.set(std::string("tpl-1"));
  // take() hands out the value and empties the slot, so one chosen template cannot be applied by
  // two takers.
  EXPECT_EQ(s.active_template_id.take(), std::optional<std::string>("tpl-1"));
  EXPECT_EQ(s.active_template_id.take(), std::nullopt);
}

TEST(SecondInstanceTest, ShowsFocusesAndUnminimisesWidgetInOrder) {
  test::LogCapture log;
  test::FakeApp app;
  auto widget = app.add_window("widget");
  widget->fail_with("hidden by test");  // a failing step does not stop the next one
  on_second_instance(app);
  EXPECT_EQ(widget->calls(), (std::vector<std::string>{"show", "set_focus", "unminimize"}));
  EXPECT_TRUE(log.contains("检测到应用已在运行，将显示现有窗口"));
}

TEST(SecondInstanceTest, WithoutWidgetOnlyLogs) {
  test::LogCapture log;
  test::FakeApp app;
  auto settings = app.add_window("settings");
  on_second_instance(app);
  // The handler does not fall back on another window: settings is open here and still receives no
  // call.
  EXPECT_TRUE(settings->calls().empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"检测到应用已在运行，将显示现有窗口"});
}

TEST(StartBannerTest, BannerThenVersion) {
  test::LogCapture log;
  log_start_banner();
  auto lines = log.lines();
  // Further lines may follow, so only a minimum is required; the assertion also stops the test
  // before lines[1] is read from a shorter list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "==================== 应用启动 ====================");
  EXPECT_EQ(lines[0].target, "quorin_lib");
  EXPECT_EQ(lines[1].message, "应用版本: 1.4.2");
}

TEST(ApplicationEventsTest, GoToTheSinkWithTheirLabel) {
  Application app;
  std::vector<std::pair<std::string, std::string>> seen;
  app.set_event_sink([&](const std::optional<std::string>& label, const std::string& event, const Json& payload) {
    // An event without a label is recorded under "*", so emit gives "*:transcribe-ready" while
    // emit_to gives "settings:switch-settings-tab". Payloads are kept as JSON text, which is why
    // the string "dictionary" is expected with its quotes.
    seen.emplace_back(label.value_or("*") + ":" + event, to_compact_json(payload));
  });
  app.emit("transcribe-ready", Json(nullptr));
  app.emit_to("settings", "switch-settings-tab", Json("dictionary"));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"*:transcribe-ready", "null"}, {"settings:switch-settings-tab", "\"dictionary\""}}));
}

}  // namespace
}  // namespace quorin
