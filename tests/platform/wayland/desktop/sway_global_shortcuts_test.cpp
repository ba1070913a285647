#include "platform/input/sway_global_shortcuts.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/wayland/desktop/sway_session.h"

namespace quorin::platform::wayland {
namespace {

using input::create_sway_global_shortcuts;
using input::KeyChord;
using input::ShortcutState;
using test::SwaySession;

// What a handler saw, in order.
class Recorder {
 public:
  input::ShortcutHandler handler() {
    return [this](ShortcutState state) {
      std::lock_guard lock(mutex_);
      seen_.push_back(state);
      changed_.notify_all();
    };
  }
  // Waits until `count` states have come; returns all seen so far.
  std::vector<ShortcutState> wait(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
    return seen_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ShortcutState> seen_;
};

const std::vector<ShortcutState> kOneHold = {ShortcutState::Pressed, ShortcutState::Released};

std::unique_ptr<input::GlobalShortcuts> shortcuts() {
  auto made = create_sway_global_shortcuts();
  EXPECT_TRUE(made) << made.error();
  return made ? std::move(*made) : nullptr;
}

// Holds `keys` until the recorder hears them: after a reload, once our bindings are back.
void hold_until_heard(const SwaySession& sway, Recorder& recorder, const std::vector<std::string>& keys) {
  std::vector<ShortcutState> seen;
  for (int attempt = 0; attempt < 50 && seen.empty(); ++attempt) {
    sway.wtype(keys);
    seen = recorder.wait(2, std::chrono::milliseconds(200));
  }
}

TEST(SwayGlobalShortcuts, OneHoldGivesOnePressAndOneRelease) {
  struct Case {
    KeyChord chord;
    std::vector<std::string> keys;  // wtype's arguments for one hold
  };
  const Case cases[] = {
      {{.control = true, .key = "F2"}, {"-M", "ctrl", "-k", "F2", "-m", "ctrl"}},
      {{.shift = true, .super = true, .key = "KeyA"},
       {"-M", "logo", "-M", "shift", "-k", "a", "-m", "shift", "-m", "logo"}},
      {{.alt = true, .key = "Digit1"}, {"-M", "alt", "-k", "1", "-m", "alt"}},
      // Held for a while: key repeat adds no press.
      {{.control = true, .key = "Space"}, {"-M", "ctrl", "-P", "space", "-s", "800", "-p", "space", "-m", "ctrl"}},
  };
  auto sway = SwaySession::start();
  ASSERT_TRUE(sway);
  auto facility = shortcuts();
  ASSERT_TRUE(facility);
  for (const auto& c : cases) {
    Recorder recorder;
    ASSERT_TRUE(facility->register_chord(c.chord, recorder.handler())) << c.chord.text();
    sway->wtype(c.keys);
    EXPECT_EQ(recorder.wait(2), kOneHold) << c.chord.text();
    // A second hold is told apart from the first.
    recorder.reset();
    sway->wtype(c.keys);
    EXPECT_EQ(recorder.wait(2), kOneHold) << c.chord.text();
    ASSERT_TRUE(facility->unregister_chord(c.chord)) << c.chord.text();
  }
}

TEST(SwayGlobalShortcuts, RefusesUnknownKeysTwiceRegisteredAndUnregisteredChords) {
  auto sway = SwaySession::start();
  ASSERT_TRUE(sway);
  auto facility = shortcuts();
  ASSERT_TRUE(facility);
  const KeyChord f4{.control = true, .key = "F4"};
  ASSERT_TRUE(facility->register_chord(f4, [](ShortcutState) {}));
  EXPECT_FALSE(facility->register_chord(f4, [](ShortcutState) {}));
  // A key name from outside would otherwise become part of a sway command.
  for (const std::string key : {"NoSuchKey", "F2 exec touch /tmp/x", "a; exit", ""})
    EXPECT_FALSE(facility->register_chord({.control = true, .key = key}, [](ShortcutState) {})) << key;
  ASSERT_TRUE(facility->unregister_chord(f4));
  EXPECT_FALSE(facility->unregister_chord(f4));
}

// sway's reload drops every runtime binding: ours come back by themselves.
TEST(SwayGlobalShortcuts, BindingsSurviveAReload) {
  auto sway = SwaySession::start();
  ASSERT_TRUE(sway);
  auto facility = shortcuts();
  ASSERT_TRUE(facility);
  Recorder recorder;
  ASSERT_TRUE(facility->register_chord({.control = true, .key = "F2"}, recorder.handler()));
  ASSERT_EQ(sway->swaymsg({"reload"}).exit_code, 0);
  // The bindings are added again once the reload's event reaches us: holds before that reach
  // no binding, and the first one after it is heard.
  hold_until_heard(*sway, recorder, {"-M", "ctrl", "-k", "F2", "-m", "ctrl"});
  EXPECT_EQ(recorder.wait(2), kOneHold);
}

// While registered the chord never reaches the focused window; once the binding is gone
// (unregistered, or the facility dropped) the window gets it again.
TEST(SwayGlobalShortcuts, ReleasedChordsReachTheFocusedWindowAgain) {
  for (const bool drop : {false, true}) {
    auto sway = SwaySession::start();
    ASSERT_TRUE(sway);
    auto client = sway->paste_client({"--set", "window text"});
    ASSERT_TRUE(client);
    auto facility = shortcuts();
    ASSERT_TRUE(facility);
    const KeyChord ctrl_v{.control = true, .key = "KeyV"};
    Recorder recorder;
    ASSERT_TRUE(facility->register_chord(ctrl_v, recorder.handler()));
    sway->wtype({"-M", "ctrl", "-k", "v", "-m", "ctrl"});
    ASSERT_EQ(recorder.wait(2), kOneHold);
    if (drop) {
      facility.reset();
    } else {
      ASSERT_TRUE(facility->unregister_chord(ctrl_v));
    }
    sway->wtype({"-M", "ctrl", "-k", "v", "-m", "ctrl"});
    EXPECT_TRUE(client->wait_for_line("paste:window text")) << (drop ? "dropped" : "unregistered");
    // The window handles keys in order: a paste of the first hold would have come first.
    const auto lines = client->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "paste:window text"), 1) << (drop ? "dropped" : "unregistered");
    EXPECT_EQ(recorder.wait(2, std::chrono::milliseconds(0)), kOneHold);
  }
}

}  // namespace
}  // namespace quorin::platform::wayland

namespace quorin::platform::wayland {
namespace {

// The focused workspace's name, as the user's bindings below change it.
std::string focused_workspace(const SwaySession& sway) {
  const auto reply = nlohmann::json::parse(sway.swaymsg({"-t", "get_workspaces", "--raw"}).output, nullptr, false);
  if (reply.is_array())
    for (const auto& workspace : reply)
      if (workspace.value("focused", false)) return workspace.value("name", "");
  return "";
}

// Presses `keys` until the user's binding has taken the focus to `workspace`, then goes back to 1.
bool users_binding_runs(const SwaySession& sway, const std::vector<std::string>& keys, const std::string& workspace) {
  bool ran = false;
  for (int attempt = 0; attempt < 50 && !ran; ++attempt) {
    sway.wtype(keys);
    for (int look = 0; look < 10 && !ran; ++look) {
      ran = focused_workspace(sway) == workspace;
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  sway.swaymsg({"workspace", "1"});
  return ran;
}

// The user's own bindings keep their keys: a chord the configuration binds is refused as a
// taken one, a reload that binds one of ours makes ours give way, and nothing of ours removes
// the user's binding of a key.
TEST(SwayGlobalShortcuts, TheUsersOwnBindingsKeepTheirKeys) {
  const std::string config = "set $mod Mod4\nbindsym $mod+F2 workspace 7\n";
  auto sway = SwaySession::start(config);
  ASSERT_TRUE(sway);
  auto facility = shortcuts();
  ASSERT_TRUE(facility);
  const auto refused = facility->register_chord({.super = true, .key = "F2"}, [](ShortcutState) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "快捷键 super+F2 已被其他程序占用");
  EXPECT_TRUE(users_binding_runs(*sway, {"-M", "logo", "-k", "F2", "-m", "logo"}, "7"));

  const KeyChord ctrl_f2{.control = true, .key = "F2"};
  const KeyChord ctrl_f4{.control = true, .key = "F4"};
  Recorder f2;
  Recorder f4;
  ASSERT_TRUE(facility->register_chord(ctrl_f2, f2.handler()));
  ASSERT_TRUE(facility->register_chord(ctrl_f4, f4.handler()));
  sway->wtype({"-M", "ctrl", "-k", "F2", "-m", "ctrl"});
  ASSERT_EQ(f2.wait(2), kOneHold);
  f2.reset();

  // The user binds Ctrl+F2 and reloads.
  sway->write_config(config + "bindsym Ctrl+F2 workspace 8\n");
  ASSERT_EQ(sway->swaymsg({"reload"}).exit_code, 0);
  // Ctrl+F4 heard again: the reload has been handled.
  hold_until_heard(*sway, f4, {"-M", "ctrl", "-k", "F4", "-m", "ctrl"});
  ASSERT_EQ(f4.wait(2), kOneHold);
  EXPECT_TRUE(users_binding_runs(*sway, {"-M", "ctrl", "-k", "F2", "-m", "ctrl"}, "8"));
  ASSERT_TRUE(facility->unregister_chord(ctrl_f2));
  EXPECT_TRUE(users_binding_runs(*sway, {"-M", "ctrl", "-k", "F2", "-m", "ctrl"}, "8"));
  facility.reset();
  EXPECT_TRUE(users_binding_runs(*sway, {"-M", "logo", "-k", "F2", "-m", "logo"}, "7"));
  EXPECT_TRUE(users_binding_runs(*sway, {"-M", "ctrl", "-k", "F2", "-m", "ctrl"}, "8"));
  EXPECT_EQ(f2.wait(1, std::chrono::milliseconds(0)), std::vector<ShortcutState>{});
}

}  // namespace
}  // namespace quorin::platform::wayland
