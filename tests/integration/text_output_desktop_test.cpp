// Text output into a real window: a private Xvfb, the X11 clipboard, XTEST key presses and a
// GTK probe window whose entry has the focus and reports its text.
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "platform/clipboard/x11_clipboard.h"
#include "platform/input/xtest_key_simulator.h"
#include "support/desktop.h"
#include "support/fake_app.h"
#include "support/test_env.h"
#include "text_output/output_service.h"

namespace quorin::text_output {
namespace {

using namespace std::chrono_literals;
using platform::clipboard::Image;
using platform::clipboard::X11Clipboard;

// Moves `keysym` to a keycode that had no symbol, and gives its old keycode `replacement`.
void move_key(const std::string& display, KeySym keysym, KeySym replacement) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  int per_code = 0;
  // The map is one flat array with per_code symbols for each keycode, starting at min. With min 8
  // and per_code 7, keycode 10 has the entries 14 to 20.
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per_code);
  int free_code = 0;
  // Searches from the top for a keycode whose entries are all NoSymbol. 0 can stand for "none
  // found" because X keycodes start at 8.
  for (int code = max; code >= min && free_code == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per_code; ++i) empty = empty && map[(code - min) * per_code + i] == NoSymbol;
    if (empty) free_code = code;
  }
  XFree(map);
  // Has to be looked up before the mapping changes; afterwards the symbol would be found at its
  // new keycode.
  const KeyCode old_code = XKeysymToKeycode(dpy, keysym);
  ASSERT_NE(free_code, 0);
  ASSERT_NE(old_code, 0);
  KeySym lower = 0, upper = 0;
  // Gives the plain and the shifted symbol of the key: XK_v becomes v and V.
  XConvertCase(keysym, &lower, &upper);
  KeySym moved[2] = {lower, upper};
  XChangeKeyboardMapping(dpy, free_code, 2, moved, 1);
  XConvertCase(replacement, &lower, &upper);
  KeySym replaced[2] = {lower, upper};
  // With v and b, the free keycode now has v, V and the old one gets b, B. A simulator still using
  // the old keycode would press Ctrl+B, and nothing would be pasted.
  XChangeKeyboardMapping(dpy, old_code, 2, replaced, 1);
  // Waits until the server has processed both changes, so a paste after this function meets the
  // new keymap.
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

class TextOutputDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { start_display(); }

  void start_display(const std::vector<std::string>& server_args = {}) {
    server_ = test::XServer::start(server_args);
    // A fatal failure in this helper still counts as one in SetUp: gtest then skips the test body,
    // so the pointers left null below are not used.
    ASSERT_TRUE(server_) << "Xvfb did not start";
    loop_ = std::make_unique<platform::x11::X11SharedLoop>(server_->display());
    clipboard_ = std::make_unique<X11Clipboard>(*loop_);
    primary_ = std::make_unique<X11Clipboard>(*loop_, "PRIMARY");
    const auto display = server_->display();
    // The display name is captured by value, so the factory can run at any later time, when the
    // service needs a simulator.
    service_ = std::make_unique<OutputService>(
        *clipboard_, *primary_, [display] { return platform::input::create_xtest_key_simulator(display); });
  }

  void start_probe() {
    probe_ = test::ChildProcess::start({QUORIN_PASTE_PROBE}, server_->env());
    ASSERT_TRUE(probe_);
    // XTEST keys go to whichever window has the focus, so pasting before the entry has it would
    // lose the text.
    ASSERT_TRUE(probe_->wait_for_line("focus")) << "the probe's entry never got the focus";
  }

  // None means xclip failed, for example because the clipboard has no owner; this keeps that case
  // apart from empty content.
  std::optional<std::string> xclip_out(const std::string& target = "UTF8_STRING") {
    auto r = test::run_captured({"xclip", "-selection", "clipboard", "-t", target, "-o"}, server_->env());
    if (r.exit_code != 0) return std::nullopt;
    return r.output;
  }

  void xclip_in(const std::string& target, const std::string& data) {
    auto r = test::run_captured({"xclip", "-selection", "clipboard", "-t", target, "-i"}, server_->env(), data);
    ASSERT_EQ(r.exit_code, 0);
  }

  void keep_output(bool keep) {
    // Changes the flag in the app state that is handed to output_text, so a test calls this before
    // it outputs text.
    app_.state().effective_flags.with([keep](SettingsFlags& f) { f.keep_output_in_clipboard = keep; });
  }

  test::TempHome home_;
  test::FakeApp app_;
  // Members are destroyed in reverse order: the probe and the service go first, then the
  // clipboards, the loop they use, and the server last.
  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<platform::x11::X11SharedLoop> loop_;
  std::unique_ptr<X11Clipboard> clipboard_;
  std::unique_ptr<X11Clipboard> primary_;
  std::unique_ptr<OutputService> service_;
  std::unique_ptr<test::ChildProcess> probe_;
};

TEST_F(TextOutputDesktopTest, PastesIntoTheFocusedEntryAndGivesTheClipboardBack) {
  xclip_in("UTF8_STRING", "OLD");
  start_probe();

  ASSERT_TRUE(service_->output_text(app_, "你好世界"));

  EXPECT_TRUE(probe_->wait_for_line("text 你好世界")) << testing::PrintToString(probe_->lines());
  // The probe has reported the text by now, so this checks that the old content is back after the
  // paste and did not take its place.
  EXPECT_EQ(xclip_out(), "OLD");
  std::this_thread::sleep_for(300ms);  // nothing else arrives later
  EXPECT_EQ(probe_->lines().back(), "text 你好世界");
}

// The key simulator keeps its connection from one paste to the next; a keymap changed in
// between (v moved to another key) is taken in before the next paste.
TEST_F(TextOutputDesktopTest, APasteAfterAKeymapChangeUsesTheNewKeys) {
  xclip_in("UTF8_STRING", "OLD");
  start_probe();
  ASSERT_TRUE(service_->output_text(app_, "你好"));
  ASSERT_TRUE(probe_->wait_for_line("text 你好")) << testing::PrintToString(probe_->lines());

  move_key(server_->display(), XK_v, XK_b);
  ASSERT_TRUE(service_->output_text(app_, "世界"));

  // The entry keeps the first paste, so the second one appends: 你好 and 世界 give 你好世界. Stale
  // keycodes would leave it at 你好.
  EXPECT_TRUE(probe_->wait_for_line("text 你好世界")) << testing::PrintToString(probe_->lines());
  EXPECT_EQ(xclip_out(), "OLD");
}

TEST_F(TextOutputDesktopTest, AnImageInTheClipboardComesBackWithTheSamePixels) {
  xclip_in("image/png", test::two_by_two_png());
  start_probe();

  ASSERT_TRUE(service_->output_text(app_, "图片"));

  EXPECT_TRUE(probe_->wait_for_line("text 图片"));
  X11Clipboard reader(*loop_);
  // Compares size and decoded pixels rather than PNG bytes, since the same picture can be encoded
  // in different ways.
  EXPECT_EQ(reader.read_image(), (Image{2, 2, test::two_by_two_rgba()}));
}

TEST_F(TextOutputDesktopTest, ContentOfAnotherFormatLeavesAnEmptyClipboard) {
  xclip_in("text/uri-list", "file:///tmp/a.txt\r\n");
  start_probe();

  ASSERT_TRUE(service_->output_text(app_, "文件"));

  EXPECT_TRUE(probe_->wait_for_line("text 文件"));
  // A URI list is neither text nor an image, so it cannot be put back. The clipboard ends without
  // an owner rather than with the dictated text.
  EXPECT_FALSE(test::has_clipboard_owner(server_->display()));
}

TEST_F(TextOutputDesktopTest, TheKeepSwitchLeavesTheTextInTheClipboard) {
  xclip_in("UTF8_STRING", "OLD");
  keep_output(true);
  start_probe();

  ASSERT_TRUE(service_->output_text(app_, "保留"));

  EXPECT_TRUE(probe_->wait_for_line("text 保留"));
  // With the switch on, OLD is not put back.
  EXPECT_EQ(xclip_out(), "保留");
}

TEST(TextOutputWithoutXTest, APasteThatCannotBeSimulatedKeepsTheTextAndSucceeds) {
  test::TempHome home;
  test::FakeApp app;
  // Starts Xvfb with XTEST turned off. The fixture is not used because its SetUp starts a server
  // with the extension.
  auto server = test::XServer::start({"-extension", "XTEST"});
  ASSERT_TRUE(server);
  platform::x11::X11SharedLoop loop(server->display());
  X11Clipboard clipboard(loop);
  X11Clipboard primary(loop, "PRIMARY");
  const auto display = server->display();
  OutputService service(clipboard, primary, [display] { return platform::input::create_xtest_key_simulator(display); });
  auto old = test::run_captured({"xclip", "-selection", "clipboard", "-i"}, server->env(), "OLD");
  ASSERT_EQ(old.exit_code, 0);
  test::LogCapture log;

  // Success is expected although no key can be pressed: the failure is only logged, and the text
  // waits in the clipboard for a paste by hand.
  ASSERT_TRUE(service.output_text(app, "你好世界"));

  // These messages show the error on its way up: each layer puts its own prefix before the text it
  // received.
  EXPECT_TRUE(log.contains("[文本输出] 创建键盘模拟器失败: X 服务器不支持 XTEST 扩展"));
  EXPECT_TRUE(log.contains("[文本输出] 模拟粘贴快捷键失败: 创建键盘模拟器失败: X 服务器不支持 XTEST 扩展"));
  EXPECT_TRUE(
      log.contains("[文本输出] 文本输出失败，但不会导致应用崩溃。错误: 模拟粘贴快捷键失败: 创建键盘模拟器失败: X "
                   "服务器不支持 XTEST 扩展"));
  EXPECT_TRUE(log.contains("[文本输出] 文本输出完成"));
  auto now = test::run_captured({"xclip", "-selection", "clipboard", "-o"}, server->env());
  // OLD is not restored here, since that would throw away the only copy of the text the user can
  // still reach.
  EXPECT_EQ(now.output, "你好世界");
}

TEST(XTestKeySimulatorTest, CreationNeedsADisplayWithXTest) {
  // No server runs at this display, which must be told apart from a server that lacks the
  // extension, tested below.
  auto nowhere = platform::input::create_xtest_key_simulator(":9999");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "无法连接 X 显示服务器 \":9999\"");

  auto server = test::XServer::start({"-extension", "XTEST"});
  ASSERT_TRUE(server);
  auto without = platform::input::create_xtest_key_simulator(server->display());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "X 服务器不支持 XTEST 扩展");
}

TEST(XTestKeySimulatorTest, ADroppedSimulatorLeavesNoKeyDown) {
  auto server = test::XServer::start();
  ASSERT_TRUE(server);
  {
    auto keys = platform::input::create_xtest_key_simulator(server->display());
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_TRUE((*keys)->press(platform::input::Key::Control));
    // Shows that the press really arrived; without it, the check after the block would pass even
    // if no key had ever gone down.
    EXPECT_TRUE(test::key_is_down(server->display(), "Control_L"));
  }
  // The block ended with Control still pressed and no release call, so the release has to come
  // from destroying the simulator.
  EXPECT_FALSE(test::key_is_down(server->display(), "Control_L"));
}

}  // namespace
}  // namespace quorin::text_output
