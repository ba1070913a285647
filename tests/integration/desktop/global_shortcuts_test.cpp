// Global shortcuts on a private Xvfb: key grabs seen through xdotool's XTEST key presses, a
// grab that another client holds first, and the key reaching a window once it is released;
// and the shortcuts beside the clipboard and the input hook on their one shared loop.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hotkey/hotkeys.h"
#include "hotkey/recording_hotkey.h"
#include "platform/clipboard/x11_clipboard.h"
#include "platform/input/x11_global_shortcuts.h"
#include "platform/input/x11_input_hook.h"
#include "platform/x11/x11_error_trap.h"
#include "support/desktop.h"
#include "support/fake_app.h"
#include "support/test_env.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace quorin::platform::input {
namespace {

using namespace std::chrono_literals;

// The states a handler received, in order.
class Received {
 public:
  // The handler captures `this`, so the object has to outlive the delivery of states to it. The
  // lock is needed because states arrive while the test waits in wait_for().
  ShortcutHandler handler() {
    return [this](ShortcutState state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state == ShortcutState::Pressed ? "pressed" : "released");
      cv_.notify_all();
    };
  }
  // Waits until `count` states arrived (or 10 s passed) and answers them.
  std::vector<std::string> wait_for(size_t count) {
    // The count includes all states since the start, not just new ones. With 0 it returns at once,
    // and after a timeout it returns fewer than asked for, so callers must check the result.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return states_.size() >= count; });
    return states_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets an X server of its own, so grabs and lock keys of one test can't reach
    // another. The loop connects to it, and the shortcuts run on the loop.
    server_ = test::XServer::start();
    ASSERT_TRUE(server_) << "Xvfb did not start";
    loop_ = std::make_unique<x11::X11SharedLoop>(server_->display());
    auto shortcuts = create_x11_global_shortcuts(*loop_);
    ASSERT_TRUE(shortcuts) << shortcuts.error();
    shortcuts_ = std::move(*shortcuts);
  }

  // Returns when xdotool has exited, which doesn't mean that the handlers have run yet. A failed
  // assertion in here leaves this helper but not the calling test.
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(test::run_captured(argv, server_->env()).exit_code, 0);
  }

  // The order matters: members are destroyed from last to first, so the shortcuts go before the
  // loop they use, and the loop before its server.
  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<x11::X11SharedLoop> loop_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
};

TEST_F(GlobalShortcutsTest, OnePressAndOneReleaseAlsoWithNumLockOnAndKeyRepeat) {
  Received received;
  ASSERT_TRUE(shortcuts_->register_chord(KeyChord{.key = "F2"}, received.handler()));
  xdotool({"keydown", "F2"});
  xdotool({"keyup", "F2"});
  EXPECT_EQ(received.wait_for(2), (std::vector<std::string>{"pressed", "released"}));

  // X counts Num Lock as a modifier, and a key grab matches its modifiers exactly. F2 with the
  // lock on is therefore another combination to the server, and a grab of bare F2 would miss it.
  xdotool({"key", "Num_Lock"});
  xdotool({"keydown", "F2"});
  // Held past the auto-repeat delay: the repeats add nothing.
  xdotool({"sleep", "1"});
  xdotool({"keyup", "F2"});
  EXPECT_EQ(received.wait_for(4), (std::vector<std::string>{"pressed", "released", "pressed", "released"}));
}

TEST_F(GlobalShortcutsTest, ACombinationHeldByAnotherClientIsRefused) {
  Display* other = XOpenDisplay(server_->display().c_str());
  ASSERT_TRUE(other);
  // This client holds just Ctrl+Alt+K without any lock key; one such overlap is enough for the
  // registration to be refused.
  XGrabKey(other, XKeysymToKeycode(other, XStringToKeysym("k")), ControlMask | Mod1Mask, DefaultRootWindow(other),
           False, GrabModeAsync, GrabModeAsync);
  // Waits until the server has handled the grab. The two clients have separate connections, so
  // without this the shortcuts' own grab might come first.
  XSync(other, False);

  Received received;
  const KeyChord chord{.control = true, .alt = true, .key = "KeyK"};
  auto refused = shortcuts_->register_chord(chord, received.handler());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "快捷键 control+alt+KeyK 已被其他程序占用");
  EXPECT_FALSE(shortcuts_->unregister_chord(chord)) << "nothing of it stays registered";

  // Through the recording hotkey, which keeps the hotkey in force.
  test::TempHome home;
  test::FakeApp app;
  // The fixture's pointer is empty from here on; the facility is now shared between this test and
  // the lambda below.
  std::shared_ptr<GlobalShortcuts> shared = std::move(shortcuts_);
  hotkey::Hotkeys hotkeys({}, nullptr);
  hotkeys.connect_global_shortcuts(
      [shared] { return std::expected<std::shared_ptr<GlobalShortcuts>, std::string>(shared); });
  ASSERT_TRUE(hotkey::register_recording_hotkey(app, hotkeys, "F2"));
  // Changing to a taken combination must fail without losing F2. The state still names it, and
  // registering it once more below is refused, which shows that it is still held.
  auto failed = hotkey::register_recording_hotkey(app, hotkeys, "ctrl+alt+k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "注册快捷键失败: 快捷键 control+alt+KeyK 已被其他程序占用");
  EXPECT_EQ(app.state().current_hotkey.get(), "F2");
  EXPECT_FALSE(shared->register_chord(KeyChord{.key = "F2"}, received.handler())) << "F2 is registered again";
  hotkeys.shutdown();
  XCloseDisplay(other);
}

TEST_F(GlobalShortcutsTest, TheKeyReachesTheFocusedWindowOnlyOnceUnregistered) {
  auto probe = test::ChildProcess::start({QUORIN_PASTE_PROBE}, server_->env());
  ASSERT_TRUE(probe);
  // Keys go to the focused window, so pressing before the probe has the focus would prove nothing.
  ASSERT_TRUE(probe->wait_for_line("focus"));
  Received received;
  ASSERT_TRUE(shortcuts_->register_chord(KeyChord{.key = "F2"}, received.handler()));
  xdotool({"key", "F2"});
  EXPECT_EQ(received.wait_for(2).size(), 2u);

  ASSERT_TRUE(shortcuts_->unregister_chord(KeyChord{.key = "F2"}));
  xdotool({"key", "F2"});
  EXPECT_TRUE(probe->wait_for_line("key F2"));
  const auto lines = probe->lines();
  // The second press has been seen by now. Had the first one also got through the grab, its line
  // would stand before it and the count would be 2.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "key F2"), 1);
  EXPECT_EQ(received.wait_for(2).size(), 2u) << "the handler heard nothing more";
}

TEST_F(GlobalShortcutsTest, TheSameKeyTwiceIsRefused) {
  Received received;
  ASSERT_TRUE(shortcuts_->register_chord(KeyChord{.key = "MediaPlay"}, received.handler()));
  auto twice = shortcuts_->register_chord(KeyChord{.key = "MediaPlay"}, received.handler());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "快捷键 MediaPlay 已注册");
  // Two different names, but the same physical key. Comparing names alone would let this through,
  // so the error names the shortcut that already has the key.
  auto same_key = shortcuts_->register_chord(KeyChord{.key = "MediaPlayPause"}, received.handler());
  ASSERT_FALSE(same_key);
  EXPECT_EQ(same_key.error(), "快捷键 MediaPlayPause 与已注册的 MediaPlay 是同一个按键");
}

TEST_F(GlobalShortcutsTest, AShortcutIsHeardWhileAClipboardReadOnTheSameLoopWaits) {
  Received received;
  ASSERT_TRUE(shortcuts_->register_chord(KeyChord{.key = "F2"}, received.handler()));
  // Owns the clipboard and doesn't answer, which keeps the read below waiting on the loop that the
  // shortcuts share.
  test::SilentClipboardOwner silent(server_->display());
  clipboard::X11Clipboard clipboard(*loop_);

  auto read = std::async(std::launch::async, [&] { return clipboard.read_text(); });
  std::this_thread::sleep_for(200ms);  // the read waits for the silent owner by now
  xdotool({"key", "F2"});
  EXPECT_EQ(received.wait_for(2), (std::vector<std::string>{"pressed", "released"}));
  // Asks without waiting whether the read is done. It must still be pending, or the key might have
  // been served only after the loop was free again.
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout) << "heard only after the read gave up";
  EXPECT_EQ(read.get().error(), "剪贴板所有者没有回应");
}

// On connections of their own, the key events that the hook's grab of left Alt holds never
// reached the shortcuts; on the shared connection they must not either.
TEST_F(GlobalShortcutsTest, WhileTheInputHookHoldsLeftAltTheShortcutsHearNoKeys) {
  // Both values are shared between the hook's callback and the test, hence the atomics. The test
  // changes the verdict later, while the hook is running.
  std::atomic<InputVerdict> verdict{InputVerdict::Swallow};
  std::atomic<int> grabbed_presses{0};
  auto decide = [&](const InputEvent& event) {
    if (event.grabbed && event.kind == InputEvent::Kind::KeyDown) ++grabbed_presses;
    return verdict.load();
  };
  auto hook = create_x11_input_hook(decide, {GrabbedInput::LeftAlt}, *loop_);
  ASSERT_TRUE(hook) << hook.error();
  Received alt_f2;
  Received f3;
  ASSERT_TRUE(shortcuts_->register_chord(KeyChord{.alt = true, .key = "F2"}, alt_f2.handler()));
  ASSERT_TRUE(shortcuts_->register_chord(KeyChord{.key = "F3"}, f3.handler()));

  xdotool({"keydown", "Alt_L", "key", "F2", "keyup", "Alt_L"});
  xdotool({"key", "F3"});
  // F3 serves as a marker: it was pressed after Alt+F2, so once its two states are in, the earlier
  // keys have been handled and an empty list for Alt+F2 means something.
  ASSERT_EQ(f3.wait_for(2).size(), 2u);
  EXPECT_TRUE(alt_f2.wait_for(0).empty()) << "the swallowed Alt kept F2 from the shortcuts";

  // Its grab ends with the key's release even when the hook let go of left Alt meanwhile.
  xdotool({"keydown", "Alt_L"});
  // Waits up to 200 times 50 ms, 10 s in all, for the second grabbed press. The grabs must be
  // dropped while the hook holds the keyboard, not before the press has reached it.
  for (int i = 0; i < 200 && grabbed_presses < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(grabbed_presses, 2);
  (*hook)->set_grabs({});
  xdotool({"keyup", "Alt_L"});
  xdotool({"key", "F3"});
  // Two states from the first F3 and two from this one. If the keyboard were still grabbed, the
  // last two would be missing.
  EXPECT_EQ(f3.wait_for(4).size(), 4u) << "the keyboard stayed with the hook";
  (*hook)->set_grabs({GrabbedInput::LeftAlt});

  // A passed Alt goes on to the focused window, and the chord is grabbed as usual.
  verdict = InputVerdict::Pass;
  xdotool({"keydown", "Alt_L", "key", "F2", "keyup", "Alt_L"});
  EXPECT_EQ(alt_f2.wait_for(2), (std::vector<std::string>{"pressed", "released"}));
}

TEST_F(GlobalShortcutsTest, AStoppedInputHookGivesItsGrabBackAndALostServerEndsEveryClient) {
  auto pass = [](const InputEvent&) { return InputVerdict::Pass; };
  auto hook = create_x11_input_hook(pass, {GrabbedInput::LeftAlt}, *loop_);
  ASSERT_TRUE(hook) << hook.error();
  (*hook)->stop();
  EXPECT_EQ((*hook)->wait_ended(), "stopped");
  hook->reset();

  Display* other = XOpenDisplay(server_->display().c_str());
  ASSERT_TRUE(other);
  // Xlib's default handler ends the process on an error, so a refused grab has to be trapped to be
  // reported as a test failure.
  x11::trap_x11_errors(other, {BadAccess});
  // Taken before the grab is sent, so that errors are looked up from exactly that request on.
  const unsigned long first = NextRequest(other);
  XGrabKey(other, XKeysymToKeycode(other, XStringToKeysym("Alt_L")), AnyModifier, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  // Errors arrive asynchronously; after this round trip an error from the grab has been received.
  // AnyModifier would clash with a remaining grab of the key under any modifiers.
  XSync(other, False);
  EXPECT_TRUE(x11::take_x11_errors(other, first).empty()) << "left Alt is still grabbed";
  x11::untrap_x11_errors(other);
  XCloseDisplay(other);

  Received received;
  // Stopping the hook must leave the shared loop running for its other clients.
  ASSERT_TRUE(shortcuts_->register_chord(KeyChord{.key = "F2"}, received.handler()));
  xdotool({"key", "F2"});
  EXPECT_EQ(received.wait_for(2), (std::vector<std::string>{"pressed", "released"}));

  auto second = create_x11_input_hook(pass, {}, *loop_);
  ASSERT_TRUE(second) << second.error();
  // Ends the server while loop, hook and shortcuts still exist. The hook must report the lost
  // connection, and a later registration must fail with the same text instead of waiting for a
  // reply.
  server_.reset();
  EXPECT_EQ((*second)->wait_ended(), "与 X 服务器的连接已断开");
  auto refused = shortcuts_->register_chord(KeyChord{.key = "F3"}, received.handler());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "与 X 服务器的连接已断开");
}

}  // namespace
}  // namespace quorin::platform::input
