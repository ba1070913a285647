/*
 * Checks the debounce gate, the registration of the recording hotkey and what its presses do to a
 * recording. Most tests use the shared fixture, whose hotkeys are connected to a fake shortcut
 * facility and whose recogniser is ready. Presses made through the facility are answered
 * asynchronously, so those tests wait for events or log lines; the toggle handlers are called
 * directly and their result is checked at once. Gate, active shortcut and recording flag live in
 * the application state and carry over between the steps of a test.
 */
#include "hotkey/recording_hotkey.h"

#include <gtest/gtest.h>

#include "hotkey/hotkey_fixture.h"
#include "hotkey/template_shortcuts.h"

namespace quorin::hotkey {
namespace {

using namespace std::chrono_literals;
using platform::input::ShortcutState;
using test_support::chord;

TEST(HotkeyGateTest, AdmitsAfterTheIntervalSharedByBothKinds) {
  HotkeyGate gate;
  const HotkeyGate::Clock::time_point start{};
  HotkeyGate::Clock::time_point at = start;
  gate.now = [&] { return at; };

  // No earlier trigger exists, so the first press is admitted whatever the interval.
  EXPECT_TRUE(gate.try_begin(200ms));
  EXPECT_FALSE(gate.try_begin(0ms)) << "a press that is not released admits nothing";
  // Clearing the flag is the whole release; the trigger time stays.
  gate.pressed = false;
  at = start + 199ms;
  EXPECT_FALSE(gate.try_begin(200ms));
  EXPECT_FALSE(gate.pressed) << "a refused press leaves the gate released";
  // Admitted at exactly 200 ms, so the bound is inclusive. It also shows that the refusal at 199
  // ms did not restart the interval, or only 1 ms would have passed.
  at = start + 200ms;
  EXPECT_TRUE(gate.try_begin(200ms));
  gate.pressed = false;
  // A template press 99 ms after a recording press, then 100 ms after it.
  at = start + 299ms;
  EXPECT_FALSE(gate.try_begin(100ms));
  at = start + 300ms;
  EXPECT_TRUE(gate.try_begin(100ms));
  // Holds the last admitted press, not the last attempt.
  EXPECT_EQ(gate.last_trigger, start + 300ms);
}

class RecordingHotkeyTest : public test_support::HotkeyTest {};

TEST_F(RecordingHotkeyTest, RegistersCombinationsAndLeavesAltAndButtonsToTheMonitor) {
  test::LogCapture log;
  // The name is brought into one form before use: modifiers in a fixed order, then the key code.
  // State and facility both hold that form, not the text the user typed.
  ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "ctrl+shift+a"));
  EXPECT_EQ(app.state().current_hotkey.get(), "shift+control+KeyA");
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"shift+control+KeyA"});

  // Registering the same hotkey again takes it down and puts it back. "alt" then only takes it
  // down, and "mouse_side2" finds nothing left to remove, which gives the four facility calls
  // checked below.
  ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "ctrl+shift+a"));
  ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "alt"));
  EXPECT_EQ(app.state().current_hotkey.get(), "Alt");
  EXPECT_TRUE(shortcuts->registered().empty());
  EXPECT_TRUE(log.contains("设置内部监听快捷键: Alt"));
  ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "mouse_side2"));
  EXPECT_EQ(app.state().current_hotkey.get(), "MouseSide2");
  EXPECT_EQ(shortcuts->calls(),
            (std::vector<std::string>{"register shift+control+KeyA", "unregister shift+control+KeyA",
                                      "register shift+control+KeyA", "unregister shift+control+KeyA"}));
  // One notice per successful call, even for the repeated one whose name did not change.
  EXPECT_EQ(hotkey_changes, 4);

  auto refused = register_recording_hotkey(app, *hotkeys, "Ctrl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Windows 平台单修饰键仅支持 Alt，Ctrl 不受支持");
  EXPECT_EQ(app.state().current_hotkey.get(), "MouseSide2");
}

TEST_F(RecordingHotkeyTest, ARefusedCombinationBringsTheOneInForceBack) {
  ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "F2"));
  // The old shortcut is taken down before the new one is tried, so a refusal would leave no hotkey
  // at all unless F2 were registered again.
  shortcuts->refuse(chord("KeyK", false, true, true), "快捷键 control+alt+KeyK 已被其他程序占用");

  auto refused = register_recording_hotkey(app, *hotkeys, "Ctrl+Alt+K");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "注册快捷键失败: 快捷键 control+alt+KeyK 已被其他程序占用");
  EXPECT_EQ(app.state().current_hotkey.get(), "F2");
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"F2"});
}

TEST_F(RecordingHotkeyTest, StartUpFallsBackToF2WithoutSavingIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"Ctrl", "[快捷键初始化] 注册快捷键 Ctrl 失败: Windows 平台单修饰键仅支持 Alt，Ctrl 不受支持, 回退到默认值"},
      {"A+B", "[快捷键初始化] 注册快捷键 A+B 失败: 无法解析快捷键 A+B: Invalid hotkey format"},
      {"  ", ""},
  };
  // Each case starts with its own application and facility, so nothing registered earlier can pass
  // for the fallback. The home is shared; each case overwrites the stored hotkey.
  for (const auto& [stored, warning] : cases) {
    test::FakeApp fresh;
    Hotkeys fresh_hotkeys(recording::enqueue_recording_job, nullptr);
    fresh_hotkeys.connect_global_shortcuts(fresh.devices().global_shortcuts);
    const auto facility = fresh.fake_devices().shortcuts;
    store_hotkey(stored);
    test::LogCapture log;
    init_recording_hotkey(fresh, fresh_hotkeys);
    EXPECT_EQ(fresh.state().current_hotkey.get(), "F2") << stored;
    EXPECT_EQ(facility->registered(), std::vector<std::string>{"F2"});
    EXPECT_EQ(settings::load_ui_settings().recording_hotkey, stored) << "the fallback is not saved";
    // A blank setting also ends at F2, but has no warning text to check.
    if (!warning.empty()) EXPECT_EQ(log.count_containing(warning), 1u) << stored;
  }
}

TEST_F(RecordingHotkeyTest, HoldPressAndReleaseAtOnceStartThenStop) {
  test::LogCapture log;
  store_hotkey("F2", true);
  // The slow microphone makes the release arrive while the start is still under way. The release
  // has to wait for it; if it were dropped, the recording would go on with the key up.
  fake.delay_microphone(150ms);
  // The press is announced only if this window exists.
  auto widget = app.add_window("widget");
  ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "F2"));

  ASSERT_TRUE(shortcuts->press(chord("F2")));
  ASSERT_TRUE(shortcuts->release(chord("F2")));

  ASSERT_TRUE(eventually([&] { return state_events().size() == 2; }));
  EXPECT_EQ(state_events(), (std::vector<std::string>{R"({"isRecording":true})", R"({"isRecording":false})"}));
  // Waited for separately, because the log line need not be there yet when the second state event
  // is.
  ASSERT_TRUE(eventually([&] { return log.contains("[DEBUG] handle_hotkey_stop 检测 is_recording = true"); }));
  EXPECT_EQ(log.count_containing("[Hold模式] 按下开始录音: F2"), 1u);
  EXPECT_EQ(log.count_containing("[Hold模式] 松开停止录音"), 1u);
  EXPECT_FALSE(app.state().is_recording.get());
  EXPECT_FALSE(app.state().hotkey_gate->start_pending);
  bool announced = false;
  for (const auto& e : app.events()) announced |= e.event == "global-shortcut-pressed" && e.payload == Json("F2");
  EXPECT_TRUE(announced);
}

TEST_F(RecordingHotkeyTest, WithoutARecogniserAPressIsAnsweredAtOnceAndRecordsNothing) {
  struct Case {
    AsrEngineStatus status;
    bool hold;
    const char* reason;
  };
  const Case cases[] = {
      {AsrEngineStatus::failed("发起下载请求失败: Could not resolve host: www.modelscope.cn"), true, "no_model"},
      {AsrEngineStatus::failed("模型加载失败"), false, "no_model"},
      {AsrEngineStatus::loading(), true, "loading"},
  };
  HotkeyGate::Clock::time_point at{};
  // A clock under the test's control, so the debounce depends on the steps below and not on how
  // fast the cases run.
  app.state().hotkey_gate->now = [&] { return at; };
  auto widget = app.add_window("widget");
  // Reads the whole event list, which grows over the cases, so each case expects one more than
  // `seen`.
  const auto refusals = [&] {
    std::vector<Json> out;
    for (const auto& e : app.events())
      if (e.event == "recording-refused") out.push_back(e.payload);
    return out;
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    // Without this step the gate would refuse the second press as too early and no answer would
    // come.
    at += 1s;
    app.state().asr_engine_status.set(c.status);
    store_hotkey("F2", c.hold);
    ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "F2"));

    ASSERT_TRUE(shortcuts->press(chord("F2")));
    ASSERT_TRUE(shortcuts->release(chord("F2")));

    ASSERT_TRUE(eventually([&] { return refusals().size() == seen + 1; })) << c.reason;
    EXPECT_EQ(refusals().back(), (Json{{"reason", c.reason}}));
    ++seen;
    EXPECT_EQ(widget->calls().size(), seen) << "the widget is shown with the answer";
  }
  EXPECT_EQ(widget->calls(), std::vector<std::string>(seen, "show"));
  EXPECT_TRUE(state_events().empty()) << "no recording started, so no capsule and no timer";
  EXPECT_FALSE(app.state().is_recording.get());
  EXPECT_EQ(queued.load(), 0);
  // The press is turned down before a microphone stream is opened.
  EXPECT_EQ(fake.microphone->open_streams(), 0u);
}

// A press that finds another shortcut's recording returns success, changes nothing and leaves the
// gate released, so it does not block the next press.
TEST_F(RecordingHotkeyTest, ToggleLeavesATemplatesRecordingAlone) {
  test::LogCapture log;
  app.state().is_recording.set(true);
  app.state().active_template_shortcut.set(std::string("MouseMiddle"));

  ASSERT_TRUE(handle_hotkey_toggle(app, *hotkeys, "F2"));

  EXPECT_TRUE(app.state().is_recording.get());
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(app.state().hotkey_gate->pressed);
  EXPECT_TRUE(log.contains("[Toggle模式] F2 被忽略 - 录音由 MouseMiddle 开始"));
}

TEST_F(RecordingHotkeyTest, ToggleStartsAndStopsWithoutAWidgetAnnouncingNothing) {
  HotkeyGate::Clock::time_point at{};
  app.state().hotkey_gate->now = [&] { return at; };
  ASSERT_TRUE(handle_hotkey_toggle(app, *hotkeys, "F2"));
  EXPECT_TRUE(app.state().is_recording.get());
  // Despite its name this field also holds the recording hotkey: it is the shortcut that owns the
  // recording, and a later press is compared with it.
  EXPECT_EQ(app.state().active_template_shortcut.get(), std::optional<std::string>("F2"));
  at += 150ms;
  ASSERT_TRUE(handle_hotkey_toggle(app, *hotkeys, "F2")) << "a second press within 200 ms does nothing";
  EXPECT_TRUE(app.state().is_recording.get());
  at += 50ms;
  // At 200 ms after the start the press is admitted; the one at 150 ms was refused and did not
  // restart the interval.
  auto stopped = handle_hotkey_toggle(app, *hotkeys, "F2");
  EXPECT_FALSE(app.state().is_recording.get());
  // Nothing was captured, so the stop reports an error, yet the recording has ended all the same.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "录音数据为空");
  for (const auto& e : app.events()) EXPECT_NE(e.event, "global-shortcut-pressed");
}

// The presses come at 0, 100, 199 and 299 ms. Only the first and the last are from MouseMiddle,
// and only those change the recording.
TEST_F(RecordingHotkeyTest, TemplateTogglePressesStartAndStopTheirOwnRecording) {
  HotkeyGate::Clock::time_point at{};
  app.state().hotkey_gate->now = [&] { return at; };
  ASSERT_TRUE(on_template_toggle(app, *hotkeys, "t1", "MouseMiddle"));
  EXPECT_EQ(app.state().active_template_id.get(), std::optional<std::string>("t1"));
  at += 100ms;
  ASSERT_TRUE(on_template_toggle(app, *hotkeys, "t2", "MouseSide1")) << "another shortcut's recording stays";
  EXPECT_TRUE(app.state().is_recording.get());
  // Now 199 ms after the first template press and 99 ms after the second, so under 200 ms from
  // either.
  at += 99ms;
  ASSERT_TRUE(handle_hotkey_toggle(app, *hotkeys, "F2")) << "the recording hotkey within 200 ms of a template press";
  EXPECT_TRUE(app.state().is_recording.get());
  at += 100ms;
  // The owner's second press stops the recording; the error only says that it holds no audio.
  EXPECT_EQ(on_template_toggle(app, *hotkeys, "t1", "MouseMiddle").error(), "录音数据为空");
  EXPECT_FALSE(app.state().is_recording.get());
}

}  // namespace
}  // namespace quorin::hotkey
