// On GNOME's Wayland session the program keeps its X11 clipboard: mutter hands the CLIPBOARD
// of its Xwayland to native Wayland windows. These tests run that path in a headless mutter.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clipboard/x11_clipboard.h"
#include "platform/wayland/desktop/mutter_session.h"
#include "platform/x11/x11_shared_loop.h"
#include "text_output/output_service.h"

namespace quorin::platform::clipboard {
namespace {

using test::MutterSession;

// The focused native window (with --print-selection) as the test watches it: each change of
// the clipboard is first offered to it, then pasted into it.
class Window {
 public:
  Window(const MutterSession& mutter, std::vector<std::string> args = {}) : mutter_(mutter) {
    args.push_back("--print-selection");
    client_ = mutter.paste_client(std::move(args));
  }
  explicit operator bool() const { return client_ != nullptr; }

  // Call before the clipboard changes: what the window prints from now on counts.
  void watch() { seen_ = client_->lines().size(); }

  // Ctrl+V at once pastes exactly `text`, as the text output pastes right after its write.
  void expect_paste_at_once(const std::string& text) {
    mutter_.ctrl_v();
    EXPECT_TRUE(prints("paste:" + text)) << "Ctrl+V right after the write did not paste \"" << text << '"';
  }

  // The window is offered `text` as the new selection, and Ctrl+V pastes exactly that.
  void expect_clipboard(const std::string& text) {
    EXPECT_TRUE(prints("selection:" + text)) << "the clipboard did not reach the window as \"" << text << '"';
    mutter_.ctrl_v();
    EXPECT_TRUE(prints("paste:" + text)) << "Ctrl+V did not paste \"" << text << '"';
  }

 private:
  bool prints(const std::string& line) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      const auto lines = client_->lines();
      if (std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, lines.size())), lines.end(), line) !=
          lines.end())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the window printed " << testing::PrintToString(client_->lines());
    return false;
  }

  const MutterSession& mutter_;
  std::unique_ptr<test::ChildProcess> client_;
  size_t seen_ = 0;
};

TEST(X11ClipboardOnMutter, EachTextWrittenReachesTheWaylandWindow) {
  auto mutter = MutterSession::start();
  ASSERT_TRUE(mutter);
  Window window(*mutter);
  ASSERT_TRUE(window);
  // As the program makes it: on the shared loop of $DISPLAY, here mutter's Xwayland.
  x11::X11SharedLoop loop;
  X11Clipboard clipboard{loop};
  for (const std::string text : {"识别的文字, with ASCII: done.", "第二段 replaces the first"}) {
    window.watch();
    ASSERT_TRUE(clipboard.write_text(text));
    window.expect_clipboard(text);
  }
}

// The program's clipboard in a Wayland session: its write returns once mutter has taken the
// new content, so paste keys sent straight after it paste the new text, not the one before.
TEST(X11ClipboardOnMutter, PasteKeysRightAfterAWritePasteTheNewText) {
  auto mutter = MutterSession::start();
  ASSERT_TRUE(mutter);
  Window window(*mutter);
  ASSERT_TRUE(window);
  x11::X11SharedLoop loop;
  X11Clipboard clipboard{loop, "CLIPBOARD", X11Clipboard::WriteEnds::UntilAsked};
  for (int round = 0; round < 5; ++round) {
    const std::string text = "第" + std::to_string(round) + "次 dictation";
    window.watch();
    ASSERT_TRUE(clipboard.write_text(text));
    window.expect_paste_at_once(text);
  }
}

// The text output's round: save what the clipboard holds, write the dictated text, paste,
// restore. What was there before reaches the window again, whether our X11 owner had written
// it or the Wayland window itself had set it (then the save reads it through mutter's
// Xwayland).
TEST(X11ClipboardOnMutter, TheSavedContentReachesTheWaylandWindowAgainAfterTheRestore) {
  struct Case {
    const char* before;
    bool set_by_window;
  };
  for (const Case& c : {Case{"用户复制的 text", false}, Case{"copied in the Wayland window 窗口", true}}) {
    SCOPED_TRACE(c.before);
    auto mutter = MutterSession::start();
    ASSERT_TRUE(mutter);
    Window window(*mutter, c.set_by_window ? std::vector<std::string>{"--set", c.before} : std::vector<std::string>{});
    ASSERT_TRUE(window);
    x11::X11SharedLoop loop;
    X11Clipboard clipboard{loop};
    X11Clipboard primary{loop, "PRIMARY"};
    text_output::OutputService output(clipboard, primary,
                                      [] { return std::unexpected(std::string("no keys in this test")); });
    if (c.set_by_window) {
      // mutter's own X11 window takes the Xwayland CLIPBOARD for the window's selection.
      for (int i = 0; i < 200 && !test::has_clipboard_owner(mutter->x_display()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      ASSERT_TRUE(clipboard.write_text(c.before));
    }
    const text_output::ClipboardBackup backup = output.save_clipboard();
    const auto* saved = std::get_if<text_output::ClipboardBackup::Text>(&backup.content);
    ASSERT_TRUE(saved) << "nothing was saved";
    EXPECT_EQ(saved->text, c.before);

    window.watch();
    ASSERT_TRUE(clipboard.write_text("听写结果 dictated"));
    window.expect_clipboard("听写结果 dictated");
    window.watch();
    output.restore_clipboard(backup);
    window.expect_clipboard(c.before);
  }
}

}  // namespace
}  // namespace quorin::platform::clipboard
