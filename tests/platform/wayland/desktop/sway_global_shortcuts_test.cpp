#include "platform/wayland/sway_global_shortcuts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/wayland/desktop/sway_session.h"

namespace quorin::platform::wayland {
namespace {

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

TEST(SwayGlobalShortcuts, OneHoldGivesOnePressAndOneRelease) {
  struct Case {
    KeyChord chord;
    std::vector<std::string> keys;  // wtype's arguments for one hold
  };
  const Case cases[] = {
      {{.control = true, .key = "F2"}, {"-M", "ctrl", "-k", "F2", "-m", "ctrl"}},
      {{.shift = true, .super = true, .key = "KeyA"}, {"-M", "logo", "-M", "shift", "-k", "a", "-m", "shift", "-m", "logo"}},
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
  std::vector<ShortcutState> seen;
  for (int attempt = 0; attempt < 50 && seen.empty(); ++attempt) {
    sway->wtype({"-M", "ctrl", "-k", "F2", "-m", "ctrl"});
    seen = recorder.wait(2, std::chrono::milliseconds(200));
  }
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
