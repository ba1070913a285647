#include "platform/wayland/data_control_clipboard.h"

#include <gtest/gtest.h>

#include "platform/input/key_simulator.h"
#include "platform/wayland/virtual_keyboard_simulator.h"
#include "platform/wayland/wayland_connection.h"
#include "platform/wayland/desktop/sway_session.h"

namespace quorin::platform::wayland {
namespace {

using input::Key;
using test::SwaySession;

std::shared_ptr<WaylandConnection> connect() {
  auto connection = WaylandConnection::open();
  EXPECT_TRUE(connection) << connection.error();
  return connection ? *connection : nullptr;
}

std::unique_ptr<DataControlClipboard> clipboard_on(std::shared_ptr<WaylandConnection> connection) {
  auto clipboard = DataControlClipboard::create(std::move(connection));
  EXPECT_TRUE(clipboard) << clipboard.error();
  return clipboard ? std::move(*clipboard) : nullptr;
}

// sway with a focused window, and our clipboard and keyboard on one connection (members end
// in reverse order: ours before sway).
struct PasteSetup {
  std::unique_ptr<SwaySession> sway = SwaySession::start();
  std::unique_ptr<test::ChildProcess> client = sway ? sway->paste_client() : nullptr;
  std::shared_ptr<WaylandConnection> connection = client ? connect() : nullptr;
  std::unique_ptr<DataControlClipboard> clipboard = connection ? clipboard_on(connection) : nullptr;
  std::unique_ptr<input::KeySimulator> keys = clipboard ? simulator_on(connection) : nullptr;

  static std::unique_ptr<input::KeySimulator> simulator_on(std::shared_ptr<WaylandConnection> connection) {
    auto keys = create_virtual_keyboard_simulator(std::move(connection));
    EXPECT_TRUE(keys) << keys.error();
    return keys ? std::move(*keys) : nullptr;
  }
};

void ctrl_v(input::KeySimulator& keys) {
  ASSERT_TRUE(keys.press(Key::Control));
  ASSERT_TRUE(keys.click(Key::V));
  ASSERT_TRUE(keys.release(Key::Control));
}

TEST(WaylandProbe, NamesTheGlobalsThatSwayOffers) {
  auto sway = SwaySession::start();
  ASSERT_TRUE(sway);
  auto globals = probe_wayland_globals();
  ASSERT_TRUE(globals) << globals.error();
  for (const char* name : {"wl_seat", "zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1"}) {
    ASSERT_TRUE(globals->contains(name)) << name;
    EXPECT_GE(globals->at(name), 1u) << name;
  }
  EXPECT_FALSE(probe_wayland_globals("/nonexistent/wayland-9"));
}

// The paste as the text output makes it: our text on the clipboard, then Ctrl+V from our own
// virtual keyboard into a native Wayland window, which reads the selection from us.
TEST(DataControlPaste, TextWeSetReachesTheFocusedClientOnCtrlV) {
  PasteSetup setup;
  ASSERT_TRUE(setup.keys);
  for (const std::string text : {"dictated text", "识别的文字, with punctuation: done."}) {
    ASSERT_TRUE(setup.clipboard->write_text(text));
    ctrl_v(*setup.keys);
    EXPECT_TRUE(setup.client->wait_for_line("paste:" + text)) << text;
  }
}

TEST(DataControlClipboard, ReadsWhatAnotherClientSetAndGivesUpOwnershipToIt) {
  auto sway = SwaySession::start();
  ASSERT_TRUE(sway);
  auto connection = connect();
  ASSERT_TRUE(connection);
  auto clipboard = clipboard_on(connection);
  ASSERT_TRUE(clipboard);
  ASSERT_TRUE(clipboard->write_text("ours first"));
  auto client = sway->paste_client({"--set", "set by the window"});
  ASSERT_TRUE(client);
  EXPECT_EQ(clipboard->read_text().value_or("(error)"), "set by the window");
  EXPECT_FALSE(clipboard->read_image()) << "the window offers only text";
}

// Content that goes through the compositor and a pipe: written by one connection, read by
// another. The large text fills the pipe many times over.
TEST(DataControlClipboard, CarriesTextAndImagesBetweenConnections) {
  auto sway = SwaySession::start();
  ASSERT_TRUE(sway);
  auto writer = clipboard_on(connect());
  auto reader = clipboard_on(connect());
  ASSERT_TRUE(writer && reader);
  for (const std::string text : {std::string("short"), std::string(1 << 20, 'x') + "end"}) {
    ASSERT_TRUE(writer->write_text(text));
    auto read = reader->read_text();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), text.size());
    EXPECT_TRUE(*read == text) << "the text read differs from the text written";
  }
  const clipboard::Image image{2, 2, test::two_by_two_rgba()};
  ASSERT_TRUE(writer->write_image(image));
  auto read = reader->read_image();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, image);
  EXPECT_FALSE(reader->read_text()) << "an image is no text";
}

TEST(DataControlClipboard, ClearLeavesNothingToPaste) {
  PasteSetup setup;
  ASSERT_TRUE(setup.keys);
  auto other = clipboard_on(connect());
  ASSERT_TRUE(other);
  ASSERT_TRUE(setup.clipboard->write_text("to be cleared"));
  ASSERT_TRUE(setup.clipboard->clear());
  EXPECT_FALSE(setup.clipboard->read_text());
  EXPECT_FALSE(other->read_text());
  ctrl_v(*setup.keys);
  EXPECT_TRUE(setup.client->wait_for_line("paste:"));
}

}  // namespace
}  // namespace quorin::platform::wayland
