// The X11 clipboard against a private Xvfb, with xclip as the other application.
#include "platform/clipboard/x11_clipboard.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clipboard/png_codec.h"
#include "support/desktop.h"

namespace quorin::platform::clipboard {
namespace {

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::XServer::start();
    ASSERT_TRUE(server_) << "Xvfb did not start";
    loop_ = std::make_unique<x11::X11SharedLoop>(server_->display());
    clipboard_ = std::make_unique<X11Clipboard>(*loop_);
  }

  // What xclip reads from the clipboard (or `selection`) as `target`; none when it fails.
  std::optional<std::string> xclip_out(const std::string& target, const std::string& selection = "clipboard") {
    auto r = test::run_captured({"xclip", "-selection", selection, "-t", target, "-o"}, server_->env());
    if (r.exit_code != 0) return std::nullopt;
    return r.output;
  }

  // xclip takes the clipboard with `data` as `target` and serves it from the background.
  void xclip_in(const std::string& target, const std::string& data) {
    auto r = test::run_captured({"xclip", "-selection", "clipboard", "-t", target, "-i"}, server_->env(), data);
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_TRUE(test::has_clipboard_owner(server_->display()));
  }

  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<x11::X11SharedLoop> loop_;
  std::unique_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, OwnedTextIsServedInEveryTextFormat) {
  const std::string text = "héllo 你好";
  ASSERT_TRUE(clipboard_->write_text(text));

  EXPECT_EQ(xclip_out("UTF8_STRING"), text);
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), text);
  EXPECT_EQ(xclip_out("TEXT"), text);
  EXPECT_EQ(xclip_out("STRING"), std::string("h\xe9llo ??"));  // Latin-1, with '?' for what it lacks
  auto targets = xclip_out("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
    EXPECT_NE(targets->find(t), std::string::npos) << t << " missing from " << *targets;
  EXPECT_EQ(xclip_out("image/png"), std::nullopt);
}

TEST_F(X11ClipboardTest, LargeDataTravelsInIncrementsBothWays) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "第" + std::to_string(i) + "行 line\n";

  ASSERT_TRUE(clipboard_->write_text(big));
  EXPECT_EQ(xclip_out("UTF8_STRING"), big);

  xclip_in("UTF8_STRING", big);
  EXPECT_EQ(clipboard_->read_text(), big);
}

TEST_F(X11ClipboardTest, ClipboardsOnOneLoopAnswerEachOtherAndKeepToTheirOwnSelection) {
  std::string big;
  for (int i = 0; big.size() < 1024 * 1024; ++i) big += "第" + std::to_string(i) + "行 line\n";
  X11Clipboard reader(*loop_);
  X11Clipboard primary(*loop_, "PRIMARY");

  // The owner answers on the thread that waits for its answer, piece by piece.
  ASSERT_TRUE(clipboard_->write_text(big));
  EXPECT_EQ(reader.read_text(), big);

  ASSERT_TRUE(primary.write_text("primary"));
  ASSERT_TRUE(clipboard_->write_text("clipboard"));
  EXPECT_EQ(xclip_out("UTF8_STRING", "primary"), "primary");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "clipboard");
  EXPECT_EQ(reader.read_text(), "clipboard");
  // The reader's window still hears its own property changes after serving as a requestor.
  ASSERT_TRUE(reader.write_text("reader"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "reader");
}

TEST_F(X11ClipboardTest, ReadsTextAndImagesFromAnotherOwner) {
  xclip_in("UTF8_STRING", "OLD 旧");
  EXPECT_EQ(clipboard_->read_text(), "OLD 旧");
  EXPECT_FALSE(clipboard_->read_image());

  xclip_in("STRING", "caf\xe9");
  EXPECT_EQ(clipboard_->read_text(), "café");

  xclip_in("image/png", test::two_by_two_png());
  auto image = clipboard_->read_image();
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->rgba, test::two_by_two_rgba());
  EXPECT_FALSE(clipboard_->read_text());
}

TEST_F(X11ClipboardTest, OwnedImageIsServedAsPngAndReadBackDirectly) {
  const Image image{2, 2, test::two_by_two_rgba()};
  ASSERT_TRUE(clipboard_->write_image(image));

  auto png = xclip_out("image/png");
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_png(*png), image);
  EXPECT_EQ(xclip_out("UTF8_STRING"), std::nullopt);

  EXPECT_EQ(clipboard_->read_image(), image);
  EXPECT_FALSE(clipboard_->read_text());

  // Another connection converts from us like any other application would.
  x11::X11SharedLoop other_loop(server_->display());
  X11Clipboard other(other_loop);
  EXPECT_EQ(other.read_image(), image);
}

TEST_F(X11ClipboardTest, ContentOfAnUnknownFormatIsNeitherTextNorImage) {
  // xclip answers a request for any target with its one format.
  xclip_in("text/uri-list", "file:///tmp/a.txt\r\n");
  auto text = clipboard_->read_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "剪贴板中没有文本");
  auto image = clipboard_->read_image();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "剪贴板中没有图片");
}

TEST_F(X11ClipboardTest, ClearLeavesTheClipboardWithoutOwner) {
  ASSERT_TRUE(clipboard_->write_text("mine"));
  ASSERT_TRUE(clipboard_->clear());
  EXPECT_FALSE(test::has_clipboard_owner(server_->display()));
  auto empty = clipboard_->read_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "剪贴板为空");

  xclip_in("UTF8_STRING", "theirs");
  ASSERT_TRUE(clipboard_->clear());
  EXPECT_FALSE(test::has_clipboard_owner(server_->display()));
}

TEST_F(X11ClipboardTest, LosingOwnershipForgetsOurContent) {
  ASSERT_TRUE(clipboard_->write_text("ours"));
  xclip_in("UTF8_STRING", "theirs");
  EXPECT_EQ(clipboard_->read_text(), "theirs");
  ASSERT_TRUE(clipboard_->write_text("ours again"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "ours again");
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersGivesAnErrorAndServingGoesOn) {
  {
    test::SilentClipboardOwner silent(server_->display());
    ASSERT_TRUE(test::has_clipboard_owner(server_->display()));
    auto text = clipboard_->read_text();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "剪贴板所有者没有回应");
    auto image = clipboard_->read_image();
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "剪贴板所有者没有回应");
  }
  ASSERT_TRUE(clipboard_->write_text("still here"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "still here");
}

TEST_F(X11ClipboardTest, NoServerIsAnErrorAndALaterServerIsReached) {
  x11::X11SharedLoop nowhere_loop(":9999");
  X11Clipboard nowhere(nowhere_loop);
  auto written = nowhere.write_text("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "无法连接 X 显示服务器 \":9999\"");

  // The connection is made at each operation until one succeeds.
  ASSERT_TRUE(clipboard_->write_text("late"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "late");
}

TEST_F(X11ClipboardTest, ALostServerFailsTheNextOperation) {
  ASSERT_TRUE(clipboard_->write_text("x"));
  server_.reset();
  EXPECT_FALSE(clipboard_->read_text());
  EXPECT_FALSE(clipboard_->write_text("y"));
}

// In a Wayland session the compositor copies our X11 clipboard over to its own windows once
// it has asked for the new content: a write made for a paste returns only after someone has
// asked (or, when nobody does, after a bounded wait), so that the paste keys come after.
TEST_F(X11ClipboardTest, AWriteForAWaylandSessionReturnsOnceTheNewContentWasAskedFor) {
  X11Clipboard handed_over(*loop_, "CLIPBOARD", X11Clipboard::WriteEnds::UntilAsked);
  ASSERT_TRUE(clipboard_->write_text("before"));
  std::atomic<bool> asking = false;
  auto written = std::async(std::launch::async, [&] {
    auto result = handed_over.write_text("听写 dictated");
    return std::make_pair(result.has_value(), asking.load());
  });
  // The other side (a connection of its own) asks a while later, as a compositor busy with
  // other work would.
  x11::X11SharedLoop other_loop(server_->display());
  X11Clipboard other(other_loop);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  asking = true;
  EXPECT_EQ(other.read_text(), "听写 dictated");
  const auto [ok, asked_before_return] = written.get();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(asked_before_return) << "the write returned before anyone asked for the new content";

  // Nobody asking: the write still succeeds, and the content is served afterwards.
  ASSERT_TRUE(handed_over.write_text("nobody asked"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "nobody asked");
}

}  // namespace
}  // namespace quorin::platform::clipboard
