/*
 * Runs the output service against a fake clipboard, PRIMARY selection and keyboard and checks the
 * exact order of what it does to them. An output saves the clipboard, writes the text, creates a
 * keyboard, sends the paste keys, drops the keyboard, pauses for 500 ms and gives the old content
 * back. The cases vary one link of that chain at a time: the content held before, a failing step,
 * the focused window, or keys that are still held down. Log lines are checked too, since a failed
 * paste or restore is reported nowhere else.
 */
#include "text_output/output_service.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_key_simulator.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::text_output {
namespace {

using platform::clipboard::FakeClipboard;
using platform::clipboard::Image;
using platform::input::FakeKeyboard;
using Strings = std::vector<std::string>;

// Two pixels at four bytes each make the eight bytes.
const Image kImage{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};

// The clipboard, the keyboard and the pauses report into one journal, so the order of
// everything an output does can be checked.
class OutputServiceTest : public ::testing::Test {
 protected:
  // The pause function given to the service only writes a journal entry, so waits take no real
  // time and their lengths can be compared as text. PRIMARY's entries carry a prefix because both
  // clipboards report the same operation names.
  OutputServiceTest()
      : clipboard_([this](const std::string& call) { note(call); }),
        primary_([this](const std::string& call) { note("primary " + call); }),
        keyboard_([this](const std::string& step) { note(step); }),
        service_(clipboard_, primary_, keyboard_.factory(),
                 [this](std::chrono::milliseconds pause) { note("sleep " + std::to_string(pause.count())); }) {}

  void note(const std::string& entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(entry);
  }
  // Hands out a copy, so a test can compare it without holding the lock.
  Strings journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  void keep_output(bool keep) {
    app_.state().effective_flags.with([keep](SettingsFlags& f) { f.keep_output_in_clipboard = keep; });
  }

  // What a successful paste adds to the journal.
  static Strings paste() { return concat({{"create"}, paste_keys(), {"drop"}}); }
  static Strings paste_keys() { return {"press Control", "sleep 10", "click v", "sleep 10", "release Control"}; }
  static Strings concat(std::initializer_list<Strings> parts) {
    Strings out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // Declaration order matters from here on: the fakes report through note(), which needs the mutex
  // and the journal, and the service refers to the fakes. The service is therefore built last and
  // destroyed first.
  std::mutex mutex_;
  Strings journal_;
  test::LogCapture log_;
  test::FakeApp app_;
  FakeClipboard clipboard_;
  FakeClipboard primary_;
  FakeKeyboard keyboard_;
  OutputService service_;
};

// One clipboard content and what the service has to do with it. With the keep switch on, both
// lists are empty: nothing is saved, so there is nothing to give back.
struct RestoreCase {
  const char* name;
  FakeClipboard::Content before;
  bool keep;
  Strings reads;    // before the text is written
  Strings restore;  // after the 500 ms pause
  FakeClipboard::Content after;
  const char* saved_line;  // Debug line of the backup, or of keeping the text
};

// Text is tried first and an image only when there is no text, which is why "OLD" costs one read
// and the other contents two. A content that is neither text nor image cannot be saved; it is
// treated like an empty clipboard and ends as a clear. The 500 ms pause comes even when nothing is
// restored after it.
TEST_F(OutputServiceTest, PastesThenGivesBackWhatTheClipboardHeld) {
  const RestoreCase cases[] = {
      {"text",
       std::string("OLD"),
       false,
       {"read_text"},
       {"write_text OLD"},
       std::string("OLD"),
       "[剪贴板] 保存文本内容，长度=3"},
      {"image",
       kImage,
       false,
       {"read_text", "read_image"},
       {"write_image 2x1"},
       kImage,
       "[剪贴板] 保存图片内容，尺寸=2x1"},
      {"empty",
       std::monostate{},
       false,
       {"read_text", "read_image"},
       {"clear"},
       std::monostate{},
       "[剪贴板] 剪贴板为空或不支持的格式"},
      {"other format",
       FakeClipboard::Other{},
       false,
       {"read_text", "read_image"},
       {"clear"},
       std::monostate{},
       "[剪贴板] 剪贴板为空或不支持的格式"},
      {"keep switch on",
       std::string("OLD"),
       true,
       {},
       {},
       std::string("你好世界"),
       "[剪贴板] 已保留本次输出文本（根据设置不恢复原剪贴板）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    clipboard_.set_content(c.before);
    keep_output(c.keep);
    // A new capture for each case, so a line logged by an earlier case cannot satisfy the checks
    // below.
    test::LogCapture log;

    ASSERT_TRUE(service_.output_text(app_, "你好世界"));

    EXPECT_EQ(journal(), concat({c.reads, {"write_text 你好世界"}, paste(), {"sleep 500"}, c.restore}));
    EXPECT_EQ(clipboard_.content(), c.after);
    // The length counts characters, not bytes: these four take twelve bytes in UTF-8.
    EXPECT_TRUE(log.contains("[文本输出] 准备输出文本，长度=4 字符"));
    EXPECT_TRUE(log.contains(c.saved_line));
    EXPECT_TRUE(log.contains("[文本输出] 文本输出完成"));
    EXPECT_EQ(log.count_containing("失败"), 0u);
  }
}

TEST_F(OutputServiceTest, AnEmptyTextTouchesNothing) {
  clipboard_.set_content(std::string("OLD"));
  ASSERT_TRUE(service_.output_text(app_, ""));
  EXPECT_EQ(journal(), Strings{});
  EXPECT_EQ(log_.messages(), Strings{"[文本输出] 文本为空，跳过输出"});
}

// The write is the one step whose failure reaches the caller. It comes before the keyboard is
// created, so the journal has no "create" and no pause, and the clipboard still holds "OLD"
// without a restore.
TEST_F(OutputServiceTest, AFailedWriteFailsTheOutputAndSendsNoKeys) {
  clipboard_.set_content(std::string("OLD"));
  clipboard_.fail("write_text", "no owner");

  auto result = service_.output_text(app_, "你好");

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "写入剪贴板失败: no owner");
  EXPECT_EQ(journal(), (Strings{"read_text", "write_text 你好"}));
  EXPECT_EQ(clipboard_.content(), FakeClipboard::Content(std::string("OLD")));
  EXPECT_TRUE(log_.contains("[文本输出] 写入剪贴板失败: no owner"));
}

// A text in `failure` makes the step return an error; an exception pointer makes it throw.
struct PasteFailure {
  const char* step;
  std::variant<std::string, std::exception_ptr> failure;
  Strings keys;  // the keyboard's part of the journal
  std::string error;
};

// Whichever key step fails, the output still counts as done and "OLD" is not written back, so the
// new text stays available. A keyboard that was created is dropped even when a step throws, hence
// "drop" in every case but the first. A failing release comes last, so its journal equals that of
// a good paste. The thrown 42 is no std::exception and has no message to show, which leads to the
// fallback text.
TEST_F(OutputServiceTest, AFailedPasteLeavesTheTextInTheClipboardAndSucceeds) {
  const PasteFailure cases[] = {
      {"create", std::string("no display"), {"create"}, "创建键盘模拟器失败: no display"},
      {"press Control", std::string("refused"), {"create", "press Control", "drop"}, "按下Ctrl键失败: refused"},
      {"click v",
       std::string("refused"),
       {"create", "press Control", "sleep 10", "click v", "drop"},
       "点击v键失败: refused"},
      {"release Control", std::string("refused"), paste(), "释放Ctrl键失败: refused"},
      {"click v",
       std::make_exception_ptr(std::runtime_error("boom")),
       {"create", "press Control", "sleep 10", "click v", "drop"},
       "模拟粘贴快捷键时发生 panic: boom"},
      {"click v",
       std::make_exception_ptr(42),
       {"create", "press Control", "sleep 10", "click v", "drop"},
       "模拟粘贴快捷键时发生 panic: 未知的 panic 错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    journal_.clear();
    // Each case needs its own keyboard, as a failure set for one case must not carry over to the
    // next; it reports into the shared journal.
    FakeKeyboard keyboard([this](const std::string& step) { note(step); });
    if (const auto* text = std::get_if<std::string>(&c.failure))
      keyboard.fail_at(c.step, *text);
    else
      keyboard.throw_at(c.step, std::get<std::exception_ptr>(c.failure));
    OutputService service(clipboard_, primary_, keyboard.factory(),
                          [this](std::chrono::milliseconds pause) { note("sleep " + std::to_string(pause.count())); });
    clipboard_.set_content(std::string("OLD"));
    test::LogCapture log;

    ASSERT_TRUE(service.output_text(app_, "你好世界"));

    // The list ends with the pause: a "write_text OLD" after it would mean that the text had been
    // replaced.
    EXPECT_EQ(journal(), concat({{"read_text", "write_text 你好世界"}, c.keys, {"sleep 500"}}));
    EXPECT_EQ(clipboard_.content(), FakeClipboard::Content(std::string("你好世界")));
    const auto failed = "模拟粘贴快捷键失败: " + c.error;
    // The loop checks the level and wording of those lines that occur. That the error line occurs
    // at all is checked after it.
    for (const auto& line : log.lines()) {
      if (line.message == "[文本输出] " + failed) EXPECT_EQ(line.level, logging::Level::Error);
      if (line.message.starts_with("[文本输出] 文本输出失败")) {
        EXPECT_EQ(line.level, logging::Level::Warn);
        EXPECT_EQ(line.message, "[文本输出] 文本输出失败，但不会导致应用崩溃。错误: " + failed);
      }
    }
    EXPECT_TRUE(log.contains("[文本输出] " + failed));
    EXPECT_EQ(log.count_containing("不恢复原剪贴板"), 1u);
    EXPECT_TRUE(log.contains("[文本输出] 文本输出完成"));
  }
}

// Calls the restore step directly with each kind of backup while the matching clipboard operation
// fails. The single Warn line is the whole effect; a second line or an exception would fail the
// test.
TEST_F(OutputServiceTest, RestoreFailuresAreLoggedAndSwallowed) {
  const struct {
    ClipboardBackup backup;
    const char* operation;
    const char* line;
  } cases[] = {
      {{ClipboardBackup::Text{"OLD"}}, "write_text", "[剪贴板] 恢复文本失败: gone"},
      {{ClipboardBackup::Image{kImage}}, "write_image", "[剪贴板] 恢复图片失败: gone"},
      {{ClipboardBackup::Empty{}}, "clear", "[剪贴板] 清空剪贴板失败: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeClipboard clipboard;
    clipboard.fail(c.operation, "gone");
    // This service does not report its pauses, as the journal plays no part here.
    OutputService service(clipboard, primary_, keyboard_.factory(), [](std::chrono::milliseconds) {});
    test::LogCapture log;
    service.restore_clipboard(c.backup);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, logging::Level::Warn);
    EXPECT_EQ(log.lines()[0].message, c.line);
  }
}

// The window class is looked up anew for each output, so one service serves all the cases. Without
// a class the keys are Ctrl+V. The terminals listed here need Shift as well; it is pressed after
// Control and released before it.
TEST_F(OutputServiceTest, TheKeystrokeIsTheOneThatPastesInTheFocusedWindow) {
  const struct {
    std::optional<std::string> window_class;
    Strings keys;
  } cases[] = {
      {std::nullopt, {"press Control", "sleep 10", "click v", "sleep 10", "release Control"}},
      {"Gedit", {"press Control", "sleep 10", "click v", "sleep 10", "release Control"}},
      {"Gnome-terminal",
       {"press Control", "press Shift", "sleep 10", "click v", "sleep 10", "release Shift", "release Control"}},
      {"konsole",
       {"press Control", "press Shift", "sleep 10", "click v", "sleep 10", "release Shift", "release Control"}},
      {"Alacritty",
       {"press Control", "press Shift", "sleep 10", "click v", "sleep 10", "release Shift", "release Control"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class.value_or("(none)"));
    journal_.clear();
    clipboard_.set_content(std::string("OLD"));
    keyboard_.focus_window_of_class(c.window_class);

    ASSERT_TRUE(service_.output_text(app_, "你好"));

    EXPECT_EQ(journal(),
              concat({{"read_text", "write_text 你好", "create"}, c.keys, {"drop", "sleep 500", "write_text OLD"}}));
  }
}

// xterm pastes PRIMARY with Shift+Insert: PRIMARY holds the text for that paste and gets
// back what it held, like the clipboard.
TEST_F(OutputServiceTest, XtermGetsTheTextThroughPrimaryWhichIsGivenBack) {
  clipboard_.set_content(std::string("OLD"));
  primary_.set_content(std::string("SELECTED"));
  keyboard_.focus_window_of_class("XTerm");

  ASSERT_TRUE(service_.output_text(app_, "你好"));

  // PRIMARY is saved and filled only once the keyboard exists and just before the keys go out.
  // Both selections are given back after the same pause, the clipboard first. Restoring PRIMARY
  // earlier could let xterm paste "SELECTED" instead of the text.
  EXPECT_EQ(journal(),
            (Strings{"read_text", "write_text 你好", "create", "primary read_text", "primary write_text 你好",
                     "press Shift", "sleep 10", "click Insert", "sleep 10", "release Shift", "drop", "sleep 500",
                     "write_text OLD", "primary write_text SELECTED"}));
  EXPECT_EQ(primary_.content(), FakeClipboard::Content(std::string("SELECTED")));
}

// While our grab holds the keyboard (the hotkey still down after a tap in toggle mode, or
// pressed again for the next dictation) the keys would go to the grab: the paste waits.
TEST_F(OutputServiceTest, ThePasteWaitsUntilOurGrabLetsTheKeyboardGo) {
  // The grab lasts for three looks at the keyboard, so three pauses of 10 ms come between "create"
  // and the first key. The clipboard was given no content, so both reads come up empty and the
  // output ends with "clear".
  keyboard_.grab_for(3);
  ASSERT_TRUE(service_.output_text(app_, "你好"));
  EXPECT_EQ(journal(),
            concat({{"read_text", "read_image", "write_text 你好", "create", "sleep 10", "sleep 10", "sleep 10"},
                    paste_keys(),
                    {"drop", "sleep 500", "clear"}}));
}

TEST_F(OutputServiceTest, AGrabThatOutlastsItsLimitLeavesTheTextInTheClipboard) {
  // Far more looks than the service is willing to take, so it is the service that gives up. As
  // pauses are only noted, the test does not really wait.
  keyboard_.grab_for(1'000'000);
  clipboard_.set_content(std::string("OLD"));
  ASSERT_TRUE(service_.output_text(app_, "你好"));
  // Not one key may be pressed after giving up, since it would go to the grab.
  EXPECT_EQ(std::ranges::count(journal(), std::string("press Control")), 0);
  EXPECT_EQ(clipboard_.content(), FakeClipboard::Content(std::string("你好")));
  EXPECT_TRUE(log_.contains("[文本输出] 模拟粘贴快捷键失败: 快捷键一直被按住，键盘被占用"));
}

// A hotkey with modifiers (Ctrl+Shift+A released key first) would turn Ctrl+V into
// Ctrl+Shift+V: the paste waits for them to be let go, and lifts those held past the limit.
TEST_F(OutputServiceTest, ModifiersStillHeldAreWaitedForThenLifted) {
  // The number of pauses that fit into the limit, taken from the service's own constants so that
  // the expected journal follows when they change.
  const int limit_polls = static_cast<int>(kModifierWaitLimit / kKeyboardPoll);
  const struct {
    const char* name;
    // The key codes found down at each look. With {37, 50}, {37}, {} the first two looks each lead
    // to a pause and the third lets the paste start. The last case needs one entry more than there
    // are pauses, because the keys must still be down at the look after the final pause to be
    // lifted.
    std::vector<std::vector<unsigned>> held;
    Strings before_paste;
  } cases[] = {
      {"none held", {}, {}},
      {"let go after two looks", {{37, 50}, {37}, {}}, {"sleep 10", "sleep 10"}},
      {"held past the limit", std::vector<std::vector<unsigned>>(limit_polls + 1, {37, 50}),
       concat({Strings(limit_polls, "sleep 10"), {"lift 37", "lift 50"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    clipboard_.set_content(std::string("OLD"));
    keyboard_.hold_modifiers(c.held);

    ASSERT_TRUE(service_.output_text(app_, "你好"));

    // Lifted keys are not pressed again afterwards; the journal goes straight from the paste keys
    // to "drop".
    EXPECT_EQ(journal(), concat({{"read_text", "write_text 你好", "create"},
                                 c.before_paste,
                                 paste_keys(),
                                 {"drop", "sleep 500", "write_text OLD"}}));
  }
}

// Changing the flag in the app state is enough; the next query sees it.
TEST_F(OutputServiceTest, TheKeepSwitchIsReadFromTheSettingsSnapshot) {
  EXPECT_FALSE(keep_output_in_clipboard_enabled(app_));
  keep_output(true);
  EXPECT_TRUE(keep_output_in_clipboard_enabled(app_));
}

}  // namespace
}  // namespace quorin::text_output
