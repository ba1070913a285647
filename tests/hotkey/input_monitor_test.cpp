/*
 * Plays hand-made input events into the monitor's decision logic and checks two results: the
 * verdict each event gets and the tasks it would have started. The fixture builds one logic object
 * whose hooks read the fixture's members, so a test steers it by changing the hotkey, the mode,
 * the templates or the clock between events. The logic remembers what is held and when it last
 * triggered, so the order of events and the clock steps are part of each test. The last test runs
 * the monitor itself against a scripted hook and shares its records with it under mutexes.
 */
#include "hotkey/input_monitor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin::hotkey {
namespace {

using namespace std::chrono_literals;
using Kind = InputEvent::Kind;
using Verdict = InputVerdict;

constexpr unsigned kAltKey = 64;
constexpr unsigned kTabKey = 23;

// The helpers differ in the last two fields: Alt sets both, another key neither, and a button only
// the last one, unless the test passes grabbed = false.
InputEvent alt(bool down) { return {down ? Kind::KeyDown : Kind::KeyUp, kAltKey, true, true}; }
InputEvent key(unsigned code, bool down) { return {down ? Kind::KeyDown : Kind::KeyUp, code, false, false}; }
InputEvent button(unsigned number, bool down, bool grabbed = true) {
  return {down ? Kind::ButtonDown : Kind::ButtonUp, number, false, grabbed};
}

// The monitor's decisions with a clock, a mode and templates of the test's choosing; the
// tasks it would spawn are only written down.
class InputMonitorTest : public ::testing::Test {
 protected:
  // Built on first use and then kept, so state carries over from one play() to the next. The
  // lambdas read the members at each call, but the gate pointer is copied here: replacing `gate`
  // after the first event would leave the logic on the old one.
  InputMonitorLogic& logic() {
    if (!logic_) {
      logic_ = std::make_unique<InputMonitorLogic>(MonitorHooks{
          gate,
          [this] { return hotkey; },
          [this](const std::string& name) -> std::expected<std::optional<std::string>, std::string> {
            // Counted before the outcome is known, so failed and empty lookups count too. An empty
            // optional means "no template for this name", which is not an error.
            ++lookups;
            if (lookup_error) return std::unexpected(*lookup_error);
            if (auto it = templates.find(name); it != templates.end()) return std::optional<std::string>(it->second);
            return std::optional<std::string>{};
          },
          [this] { return hold; },
          [this](const std::string& name, std::optional<std::string> id, bool press_hold) {
            tasks.push_back("press " + name + (id ? " " + *id : "") + (press_hold ? " hold" : " toggle"));
          },
          [this](const std::string& name, std::optional<std::string> id) {
            tasks.push_back("release " + name + (id ? " " + *id : ""));
          },
          [this] { return now; },
      });
    }
    return *logic_;
  }

  // One verdict per event, in order. The clock does not move inside a call, so all its events
  // happen at the same instant.
  std::vector<Verdict> play(const std::vector<InputEvent>& events) {
    std::vector<Verdict> verdicts;
    for (const auto& e : events) verdicts.push_back(logic().on_input_event(e));
    return verdicts;
  }

  std::shared_ptr<HotkeyGate> gate = std::make_shared<HotkeyGate>();
  std::string hotkey = "Alt";
  bool hold = false;
  std::map<std::string, std::string> templates;
  std::optional<std::string> lookup_error;
  int lookups = 0;
  std::vector<std::string> tasks;
  // Moves only when a test adds to it, which makes the debounce intervals exact without sleeping.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::unique_ptr<InputMonitorLogic> logic_;
};

// The second press without a release between is what a held key's auto-repeat looks like; it is
// swallowed and adds no toggle.
TEST_F(InputMonitorTest, AnAltTapTogglesOnItsRelease) {
  EXPECT_EQ(play({alt(true), alt(true)}), (std::vector<Verdict>{Verdict::Swallow, Verdict::Swallow}));
  EXPECT_TRUE(tasks.empty()) << "nothing happens before the release";
  EXPECT_EQ(play({alt(false)}), std::vector<Verdict>{Verdict::Swallow});
  EXPECT_EQ(tasks, std::vector<std::string>{"press Alt toggle"});
}

// Three ways to spoil a tap: a key pressed during Alt, a key already down before Alt, and a mouse
// button held throughout, even an ungrabbed one. The second added between them outlasts the 300 ms
// debounce, so the debounce cannot be what keeps the task list empty.
TEST_F(InputMonitorTest, AltWithTabOrWithAHeldKeyTogglesNothing) {
  EXPECT_EQ(play({alt(true), key(kTabKey, true), key(kTabKey, false), alt(false)}),
            (std::vector<Verdict>{Verdict::Swallow, Verdict::Pass, Verdict::Pass, Verdict::Swallow}));
  now += 1s;
  EXPECT_EQ(play({key(kTabKey, true), alt(true), alt(false), key(kTabKey, false)}),
            (std::vector<Verdict>{Verdict::Pass, Verdict::Swallow, Verdict::Swallow, Verdict::Pass}));
  now += 1s;
  play({button(1, true, false), alt(true), alt(false), button(1, false, false)});
  EXPECT_TRUE(tasks.empty());
}

// The second tap comes 150 ms after the first and is dropped. The third comes 450 ms after the
// first and exactly 300 ms after the dropped one, so it passes whichever of the two the interval
// is counted from.
TEST_F(InputMonitorTest, TwoTapsWithin300MsToggleOnce) {
  play({alt(true), alt(false)});
  now += 150ms;
  play({alt(true), alt(false)});
  EXPECT_EQ(tasks, std::vector<std::string>{"press Alt toggle"});
  now += 300ms;
  play({alt(true), alt(false)});
  EXPECT_EQ(tasks.size(), 2u);
}

TEST_F(InputMonitorTest, AltInHoldModeStartsOnPressAndStopsOnRelease) {
  hold = true;
  EXPECT_EQ(play({alt(true), alt(true), alt(true)}), std::vector<Verdict>(3, Verdict::Swallow));
  EXPECT_TRUE(gate->start_pending) << "set before the start task, so the release waits for it";
  // Tasks are only written down here, so no start task runs to mark the gate; the test does it by
  // hand to see the release clear it.
  gate->pressed = true;
  EXPECT_EQ(play({alt(false)}), std::vector<Verdict>{Verdict::Swallow});
  EXPECT_FALSE(gate->pressed);
  EXPECT_EQ(tasks, (std::vector<std::string>{"press Alt hold", "release Alt"}));
}

TEST_F(InputMonitorTest, ButtonsOfTheRecordingHotkeyAndOfTemplates) {
  hotkey = "MouseSide1";
  templates["MouseMiddle"] = "t9";
  // Toggle mode: each press toggles, its release only ends the press.
  EXPECT_EQ(play({button(8, true), button(8, false)}), (std::vector<Verdict>{Verdict::Swallow, Verdict::Swallow}));
  EXPECT_EQ(tasks, std::vector<std::string>{"press MouseSide1 toggle"});
  // A press refused by the debounce is swallowed and its release passes.
  EXPECT_EQ(play({button(8, true), button(8, false)}), (std::vector<Verdict>{Verdict::Swallow, Verdict::Pass}));
  EXPECT_EQ(tasks.size(), 1u);
  // Leaves the debounce behind, so the next press is admitted; the new mode applies from that
  // press on, since the hook is asked again.
  now += 1s;
  hold = true;
  // Holding the side button, the template's middle button passes and starts nothing.
  EXPECT_EQ(play({button(8, true), button(2, true), button(2, false), button(8, false)}),
            (std::vector<Verdict>{Verdict::Swallow, Verdict::Pass, Verdict::Pass, Verdict::Swallow}));
  // With the side button up and its press a second old, the same middle button is swallowed, and
  // both its tasks carry the template's id.
  now += 1s;
  EXPECT_EQ(play({button(2, true), button(2, false)}), (std::vector<Verdict>{Verdict::Swallow, Verdict::Swallow}));
  EXPECT_EQ(tasks, (std::vector<std::string>{"press MouseSide1 toggle", "press MouseSide1 hold", "release MouseSide1",
                                             "press MouseMiddle t9 hold", "release MouseMiddle t9"}));
}

// Traced: Alt down and up, button 2 down and up and button 9 down make five lookups, each finding
// nothing, so all five pass.
TEST_F(InputMonitorTest, UnmatchedAndUngrabbedEventsPass) {
  hotkey = "F2";
  EXPECT_EQ(play({alt(true), alt(false), button(2, true), button(2, false), button(9, true)}),
            std::vector<Verdict>(5, Verdict::Pass));
  EXPECT_EQ(lookups, 5) << "every candidate event asks the templates";
  // Events that did not come through a grab have no name: no lookup, no action.
  hotkey = "MouseSide2";
  // The first event is the grabbed release of the button 9 pressed above while F2 was the hotkey;
  // the other three are ungrabbed. None adds a lookup or a task.
  play({button(9, false), button(9, true, false), button(9, false, false), button(5, true, false)});
  EXPECT_EQ(lookups, 5);
  EXPECT_TRUE(tasks.empty());
}

// The press and the release each ask the templates and each fail, hence two warnings. A failed
// lookup lets the event through, so a broken database does not eat mouse clicks.
TEST_F(InputMonitorTest, AFailingTemplateLookupWarnsOncePerEventAndPasses) {
  test::LogCapture log;
  hotkey = "F2";
  lookup_error = "数据库未初始化，请先调用 init_database";
  EXPECT_EQ(play({button(2, true), button(2, false)}), (std::vector<Verdict>{Verdict::Pass, Verdict::Pass}));
  EXPECT_EQ(log.count_containing(
                "[InputMonitor] 查询模板快捷键失败: source=MouseMiddle, error=数据库未初始化，请先调用 init_database"),
            2u);
  EXPECT_TRUE(tasks.empty());
}

// A hook that fails to open twice, then opens and runs until it is stopped.
TEST(InputMonitorThreadTest, RetriesAHookThatCannotBeOpenedAndRenewsGrabs) {
  test::LogCapture log;
  // Kept by the test and only referenced by the hook, because the monitor owns the hook and the
  // records are read after both are gone.
  struct Grabs {
    std::mutex mutex;
    std::vector<std::set<GrabbedInput>> sets;
    size_t size() {
      std::lock_guard lock(mutex);
      return sets.size();
    }
    void add(std::set<GrabbedInput> inputs) {
      std::lock_guard lock(mutex);
      sets.push_back(std::move(inputs));
    }
  } grabs;
  struct Hook : platform::input::InputHook {
    explicit Hook(Grabs& g) : grabs(g) {}
    Grabs& grabs;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    void set_grabs(std::set<GrabbedInput> inputs) override { grabs.add(std::move(inputs)); }
    std::string wait_ended() override {
      std::unique_lock lock(mutex);
      // The predicate covers a stop() that comes before the wait, as well as spurious wake-ups.
      cv.wait(lock, [this] { return stopped; });
      return "stopped";
    }
    void stop() override {
      std::lock_guard lock(mutex);
      stopped = true;
      cv.notify_all();
    }
  };
  std::atomic<int> attempts{0};
  std::mutex wanted_mutex;
  std::set<GrabbedInput> wanted{GrabbedInput::LeftAlt};
  auto current_wanted = [&] {
    std::lock_guard lock(wanted_mutex);
    return wanted;
  };
  // The opener below drops the handler it is given, so no input event arrives to call the hooks
  // left null.
  auto logic = std::make_shared<InputMonitorLogic>(MonitorHooks{std::make_shared<HotkeyGate>(), [] { return ""; },
                                                                nullptr, nullptr, nullptr, nullptr,
                                                                [] { return std::chrono::steady_clock::now(); }});
  {
    // The inner block ends the monitor before the checks, while everything its lambdas refer to
    // still exists.
    InputMonitor monitor(
        [&](platform::input::InputHandler,
            std::set<GrabbedInput> initial) -> std::expected<std::unique_ptr<platform::input::InputHook>, std::string> {
          // Attempts 1 and 2 fail and are logged; attempt 3 opens and records its initial grabs as
          // the first set.
          if (++attempts < 3) return std::unexpected(std::string("无法连接 X 显示服务器 \":99\""));
          grabs.add(std::move(initial));
          return std::make_unique<Hook>(grabs);
        },
        logic, current_wanted, 10ms);
    {
      // The opener may still be failing at this point, so the initial set can be the old or the
      // new one; the test judges only the last set.
      std::lock_guard lock(wanted_mutex);
      wanted = {GrabbedInput::SideButton1};
    }
    // Renewing reaches the hook once it is running.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // A renewal before the hook runs leaves no record, so it is repeated until a second set
    // follows the initial one. The ten-second limit turns a hang into a failed check.
    while (grabs.size() < 2 && std::chrono::steady_clock::now() < until) {
      monitor.renew_grabs();
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(log.count_containing("[InputMonitor] 监听线程错误: 无法连接 X 显示服务器 \":99\"，将尝试重启"), 2u);
  EXPECT_EQ(log.count_containing("[InputMonitor] 全局输入监听线程已启动 (Block/Grab Mode)"), 1u);
  ASSERT_GE(grabs.size(), 2u);
  EXPECT_EQ(grabs.sets.back(), std::set<GrabbedInput>{GrabbedInput::SideButton1});
}

}  // namespace
}  // namespace quorin::hotkey
