/*
 * Drives template shortcuts through a fake key facility, fake devices and direct handler calls,
 * and checks the recording state, the active template and the queued jobs. A start puts the
 * template id and its shortcut into the app state; a stop by the same shortcut hands that id to
 * the queued job and clears both. Presses pass a gate that refuses one coming too soon after
 * another, so tests of timing put their own clock into it and move it by hand. The last part
 * leaves the app out and looks at stored templates and the monitor's press logic alone.
 */
#include "hotkey/template_shortcuts.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "database/connection.h"
#include "hotkey/hotkey_fixture.h"
#include "hotkey/input_monitor.h"
#include "prompt_template/shortcut_channel.h"
#include "prompt_template/template_shortcut.h"
#include "prompt_template/template_store.h"

namespace quorin::hotkey {
namespace {

using namespace std::chrono_literals;
using prompt_template::PromptTemplateRecord;
using test_support::chord;

PromptTemplateRecord with_shortcut(const std::string& id, const std::string& name,
                                   std::optional<std::string> shortcut) {
  return PromptTemplateRecord{id, name, "c", std::move(shortcut), std::nullopt, std::nullopt, 5000, false, 0, 1, 1};
}

// Template shortcuts on fake devices and a fake facility: the jobs that stops queue are
// written down with their template ids.
class TemplateShortcutsTest : public test_support::HotkeyTest {
 protected:
  void SetUp() override {
    HotkeyTest::SetUp();
    // The channel is set globally, not per app, and is built on this fixture's hotkeys. It
    // therefore goes in after the base set-up and is taken out again before the base tear-down.
    prompt_template::set_shortcut_channel(template_shortcut_channel(hotkeys));
    // A connection can still be there from an earlier test, so the database is initialised only
    // when there is none. For the same reason the table has to be emptied below, or old rows would
    // be counted and found.
    if (!database::get_connection()) ASSERT_TRUE(database::init_database());
    auto db = database::get_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch("DELETE FROM prompt_templates"));
  }
  void TearDown() override {
    prompt_template::set_shortcut_channel(nullptr);
    HotkeyTest::TearDown();
  }
  // A job without an id belongs to a plain recording. The lock pairs with the one in
  // queued_jobs(), which copies the list so that a test compares a snapshot.
  void queue(std::optional<std::string> id) override {
    std::lock_guard lock(jobs_mutex);
    jobs.push_back(std::move(id));
  }

  void store(const PromptTemplateRecord& record) {
    auto db = database::get_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(prompt_template::insert_template(**db, record));
  }

  void speak() { fake.microphone->deliver(std::vector<float>(1600, 0.25f)); }

  std::vector<std::optional<std::string>> queued_jobs() {
    std::lock_guard lock(jobs_mutex);
    return jobs;
  }

  // The gate's clock, moved by the test.
  void hold_the_clock() {
    // Time stands still for the gate until a test adds to `at`, which makes the outcome of each
    // press independent of how fast the machine runs.
    app.state().hotkey_gate->now = [this] { return at; };
  }

  std::mutex jobs_mutex;
  std::vector<std::optional<std::string>> jobs;
  // Starts an hour past the epoch, so it can't be mistaken for a default-constructed time point.
  HotkeyGate::Clock::time_point at{std::chrono::hours(1)};
};

// The microphone takes 500 ms to start while press and release follow each other at once. The
// release has to wait for the start; if it were dropped, the recording would go on with no key
// held.
TEST_F(TemplateShortcutsTest, AHoldReleaseDuringASlowStartWaitsForItThenStops) {
  test::LogCapture log;
  store_hotkey("F2", true);
  fake.delay_microphone(500ms);
  ASSERT_TRUE(prompt_template::register_template_shortcut(app, with_shortcut("t1", "翻译", "ctrl+alt+t")));
  // The stored spelling "ctrl+alt+t" is registered in its normal form.
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"control+alt+KeyT"});

  ASSERT_TRUE(shortcuts->press(chord("KeyT", false, true, true)));
  EXPECT_TRUE(app.state().hotkey_gate->start_pending) << "set before the press task runs, so the release waits";
  ASSERT_TRUE(shortcuts->release(chord("KeyT", false, true, true)));

  // Start and stop run after press() and release() have returned, so the test polls until both
  // events are there and then checks their order.
  ASSERT_TRUE(eventually([&] { return state_events().size() == 2; }));
  EXPECT_EQ(state_events(), (std::vector<std::string>{R"({"isRecording":true})", R"({"isRecording":false})"}));
  ASSERT_TRUE(eventually([&] { return log.contains("[模板快捷键] Hold: control+alt+KeyT 停止录音"); }));
  EXPECT_TRUE(log.contains("[模板快捷键] Hold: control+alt+KeyT 开始录音，模板 ID: t1"));
  // The wait ended because the start finished, not because it gave up.
  EXPECT_EQ(log.count_containing("等待录音启动超时"), 0u);
  EXPECT_FALSE(app.state().is_recording.get());
  EXPECT_FALSE(app.state().active_template_id.get().has_value());
  EXPECT_FALSE(app.state().hotkey_gate->start_pending);
  EXPECT_FALSE(app.state().hotkey_gate->pressed);
}

// The clock runs 0, 100, 150, 200 ms. The ignored press of t2 at 100 still counts for the gate: t1
// at 150 is 50 ms after it and refused, and t1 at 200 is exactly 100 ms after it and accepted. The
// refused press at 150 doesn't restart the interval, or the one at 200 would be refused too.
TEST_F(TemplateShortcutsTest, InToggleModeAnotherTemplatesPressIsIgnoredAndTheSameOneStops) {
  test::LogCapture log;
  hold_the_clock();
  ASSERT_TRUE(on_template_toggle(app, *hotkeys, "t1", "MouseMiddle"));
  EXPECT_EQ(app.state().active_template_id.get(), std::optional<std::string>("t1"));
  EXPECT_FALSE(app.state().hotkey_gate->pressed) << "a toggle press ends with its action";
  speak();

  at += 100ms;
  // Being ignored is a success for the caller; the log and the unchanged state tell what happened.
  ASSERT_TRUE(on_template_toggle(app, *hotkeys, "t2", "MouseSide1"));
  EXPECT_TRUE(app.state().is_recording.get());
  EXPECT_TRUE(log.contains(R"([模板快捷键] Toggle: MouseSide1 被忽略 - 录音由 Some("MouseMiddle") 开始)"));
  EXPECT_EQ(app.state().active_template_id.get(), std::optional<std::string>("t1"));

  at += 50ms;
  ASSERT_TRUE(on_template_toggle(app, *hotkeys, "t1", "MouseMiddle")) << "within 100 ms: refused, nothing happens";
  EXPECT_TRUE(app.state().is_recording.get());
  at += 50ms;
  ASSERT_TRUE(on_template_toggle(app, *hotkeys, "t1", "MouseMiddle"));
  EXPECT_FALSE(app.state().is_recording.get());
  EXPECT_EQ(queued_jobs(), std::vector<std::optional<std::string>>{"t1"}) << "the job carries the template";
  EXPECT_FALSE(app.state().active_template_shortcut.get().has_value());
}

TEST_F(TemplateShortcutsTest, AFailedStartClearsTheActiveTemplateSoALaterRecordingIsPlain) {
  hold_the_clock();
  fake.microphone->set_device_present(false);
  EXPECT_FALSE(on_template_hold_press(app, "t1", "Alt"));
  at += 100ms;
  // A press refused by the gate would return success, as in the toggle test, so a failure here
  // proves that the start was really tried.
  EXPECT_FALSE(on_template_toggle(app, *hotkeys, "t1", "Alt")) << "the failed hold press left the gate open";
  EXPECT_FALSE(app.state().active_template_id.get().has_value());
  EXPECT_FALSE(app.state().active_template_shortcut.get().has_value());
  EXPECT_FALSE(app.state().hotkey_gate->pressed);

  fake.microphone->set_device_present(true);
  at += 200ms;
  ASSERT_TRUE(handle_hotkey_toggle(app, *hotkeys, "F2"));
  speak();
  at += 200ms;
  ASSERT_TRUE(handle_hotkey_toggle(app, *hotkeys, "F2"));
  // Had "t1" stayed active after the failed starts, this job would carry it.
  EXPECT_EQ(queued_jobs(), std::vector<std::optional<std::string>>{std::nullopt});
}

TEST_F(TemplateShortcutsTest, AHoldPressDuringAnotherRecordingClaimsNothingAndItsReleaseStopsNothing) {
  test::LogCapture log;
  // The state is set by hand to look like a recording begun with F2; no device is involved.
  app.state().is_recording.set(true);
  app.state().active_template_shortcut.set(std::string("F2"));
  ASSERT_TRUE(on_template_hold_press(app, "t1", "MouseSide2"));
  EXPECT_FALSE(app.state().hotkey_gate->pressed);
  EXPECT_TRUE(log.contains("[模板快捷键] 已在录音中，忽略 MouseSide2"));

  std::promise<Outcome> released;
  on_template_hold_release(app, *hotkeys, "t1", "MouseSide2", [&](Outcome done) { released.set_value(done); });
  // Blocks until the release has been dealt with, so the check that the recording goes on isn't
  // made too early.
  EXPECT_TRUE(released.get_future().get());
  EXPECT_TRUE(app.state().is_recording.get());
  EXPECT_TRUE(log.contains(R"([模板快捷键] Hold: MouseSide2 释放被忽略 - 录音由 Some("F2") 开始)"));
}

// Of three templates, a has no shortcut and is passed over without a warning, b is refused and
// warned about, and c is registered. One refusal neither stops the loop nor makes the call fail.
TEST_F(TemplateShortcutsTest, StartUpRegistersEveryTemplateItCanAndCountsThem) {
  store(with_shortcut("a", "无", std::nullopt));
  store(with_shortcut("b", "乙", "shift+control+KeyB"));
  store(with_shortcut("c", "丙", "shift+control+KeyC"));
  shortcuts->refuse(chord("KeyB", true, true), "被其他程序占用");
  test::LogCapture log;
  ASSERT_TRUE(prompt_template::register_all_template_shortcuts(app));
  size_t warnings = 0;
  for (const auto& line : log.lines()) warnings += line.level == logging::Level::Warn;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(log.contains("[快捷键] 注册模板 乙 的快捷键 shift+control+KeyB 失败: 注册快捷键失败: 被其他程序占用"));
  EXPECT_TRUE(log.contains("[快捷键] 已注册 1 个模板快捷键"));
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"shift+control+KeyC"});
}

TEST_F(TemplateShortcutsTest, ButtonsAndAltAloneAreLeftToTheInputMonitor) {
  test::LogCapture log;
  const int before = hotkey_changes;
  ASSERT_TRUE(prompt_template::register_template_shortcut(app, with_shortcut("t", "侧键", "mouse-side2")));
  EXPECT_TRUE(log.contains("[快捷键] 模板快捷键 侧键 使用内部监听通道: MouseSide2"));
  EXPECT_GT(hotkey_changes, before);
  ASSERT_TRUE(prompt_template::unregister_template_shortcut(app, "alt"));
  // Neither the registration of the mouse button nor the removal of Alt reached the key facility.
  EXPECT_TRUE(shortcuts->calls().empty());

  EXPECT_EQ(prompt_template::register_template_shortcut(app, with_shortcut("n", "无", std::nullopt)).error(),
            "模板没有快捷键");
  EXPECT_EQ(prompt_template::unregister_template_shortcut(app, "shift+control+KeyZ").error(),
            "注销快捷键失败: 快捷键 shift+control+KeyZ 未注册");
}

TEST_F(TemplateShortcutsTest, TheMonitorFindsTemplatesByAnySpellingAndStoredTextsAsTheyAre) {
  store(with_shortcut("alt", "甲", "Alt"));
  store(with_shortcut("odd", "乙", " A+Ctrl "));
  auto templates = stored_template_shortcuts();
  // The lookup compares normal forms, so "alt" finds the stored "Alt". A shortcut without a
  // template is an empty success, not an error.
  EXPECT_EQ(templates->find("alt"), (std::expected<std::optional<std::string>, std::string>("alt")));
  EXPECT_EQ(templates->find("MouseMiddle"), (std::expected<std::optional<std::string>, std::string>(std::nullopt)));
  // The list is trimmed but not normalised: " A+Ctrl " comes back as "A+Ctrl".
  EXPECT_EQ(templates->shortcuts(),
            (std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{"Alt", "A+Ctrl"})));
}

TEST(TemplateMonitorPressTest, AHoldPressOfATemplateButtonMarksTheStartPendingBeforeItsTask) {
  auto gate = std::make_shared<HotkeyGate>();
  std::vector<std::string> tasks;
  // The hooks answer that every shortcut belongs to t1 and that hold mode is on, and merely write
  // tasks down. Since no task runs, a pending start can come only from the logic itself.
  InputMonitorLogic logic(MonitorHooks{
      gate,
      [] { return std::string("F2"); },
      [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
        return std::optional<std::string>("t1");
      },
      [] { return true; },
      [&](const std::string& name, std::optional<std::string> id, bool hold) {
        tasks.push_back(name + " " + id.value_or("-") + (hold ? " hold" : " toggle"));
      },
      [&](const std::string& name, std::optional<std::string> id) { tasks.push_back("release " + name); },
      [] { return std::chrono::steady_clock::now(); },
  });
  EXPECT_EQ(logic.on_input_event({InputEvent::Kind::ButtonDown, 2, false, true}), InputVerdict::Swallow);
  EXPECT_TRUE(gate->start_pending);
  EXPECT_EQ(tasks, std::vector<std::string>{"MouseMiddle t1 hold"});
}

}  // namespace
}  // namespace quorin::hotkey
