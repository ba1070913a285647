#include "platform/clipboard/data_control_clipboard.h"

#include <gtest/gtest.h>

#include "devices.h"
#include "platform/input/key_simulator.h"
#include "platform/input/virtual_keyboard_simulator.h"
#include "platform/wayland/desktop/sway_session.h"
#include "platform/wayland/wayland_connection.h"
#include "support/fake_app.h"
#include "text_output/output_service.h"

namespace quorin::platform::wayland {
namespace {

using clipboard::DataControlClipboard;
using clipboard::DataControlSelection;
using input::create_virtual_keyboard_simulator;
using input::Key;
using test::SwaySession;

std::shared_ptr<WaylandConnection> connect() {
  auto connection = WaylandConnection::open();
  EXPECT_TRUE(connection) << connection.error();
  return connection ? *connection : nullptr;
}

std::unique_ptr<DataControlClipboard> clipboard_on(std::shared_ptr<WaylandConnection> connection,
                                                   DataControlSelection selection = DataControlSelection::Clipboard) {
  if (!connection) return nullptr;
  auto clipboard = DataControlClipboard::create(std::move(connection), selection);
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

void shift_insert(input::KeySimulator& keys) {
  ASSERT_TRUE(keys.press(Key::Shift));
  ASSERT_TRUE(keys.click(Key::Insert));
  ASSERT_TRUE(keys.release(Key::Shift));
}

constexpr auto kPrimary = DataControlSelection::Primary;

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

// What a terminal pastes with Shift+Insert: our text in the primary selection, read by the
// focused window from us. Each selection keeps its own content: writes to one never show in
// the other, for us or for another connection.
TEST(DataControlPrimary, TextWeSetIsPastedWithShiftInsertAndTheClipboardStaysApart) {
  PasteSetup setup;
  ASSERT_TRUE(setup.keys);
  auto primary = clipboard_on(setup.connection, kPrimary);
  auto other = clipboard_on(connect());
  auto other_primary = clipboard_on(connect(), kPrimary);
  ASSERT_TRUE(primary && other && other_primary);
  ASSERT_TRUE(setup.clipboard->write_text("the clipboard"));
  for (const std::string text : {"selected text", "终端里的文字 $HOME"}) {
    ASSERT_TRUE(primary->write_text(text));
    shift_insert(*setup.keys);
    EXPECT_TRUE(setup.client->wait_for_line("primary:" + text)) << text;
    EXPECT_EQ(other_primary->read_text().value_or("(error)"), text);
    EXPECT_EQ(other->read_text().value_or("(error)"), "the clipboard");
  }
  ctrl_v(*setup.keys);
  EXPECT_TRUE(setup.client->wait_for_line("paste:the clipboard"));

  ASSERT_TRUE(other_primary->write_text("selected elsewhere"));
  EXPECT_EQ(primary->read_text().value_or("(error)"), "selected elsewhere");
  EXPECT_EQ(setup.clipboard->read_text().value_or("(error)"), "the clipboard");
  ASSERT_TRUE(primary->clear());
  EXPECT_FALSE(other_primary->read_text());
  EXPECT_EQ(other->read_text().value_or("(error)"), "the clipboard");
}

// An older compositor's data-control (version 1) has no primary selection: that selection
// answers a clear error while the clipboard works, and the text output sends a terminal no
// keys that would paste nothing; the text stays on the clipboard for the user to paste.
TEST(DataControlPrimary, WithVersionOneItFailsClearlyAndTheOutputLeavesTheTextOnTheClipboard) {
  auto sway = SwaySession::start();
  ASSERT_TRUE(sway);
  auto client = sway->paste_client({"--app-id", "foot"});
  auto older = WaylandConnection::open(std::nullopt, 1);
  ASSERT_TRUE(client && older) << (older ? "" : older.error());
  auto clipboard = clipboard_on(*older);
  auto primary = clipboard_on(*older, kPrimary);
  ASSERT_TRUE(clipboard && primary);
  const std::expected<void, std::string> written = primary->write_text("x"), cleared = primary->clear();
  const auto read = primary->read_text();
  ASSERT_FALSE(written || cleared || read);
  for (const std::string& error : {written.error(), cleared.error(), read.error()})
    EXPECT_NE(error.find("主选区 (需要 zwlr_data_control_manager_v1 版本 2)"), std::string::npos) << error;

  ASSERT_TRUE(clipboard->write_text("before"));
  text_output::OutputService service(*clipboard, *primary,
                                     [older = *older] { return create_virtual_keyboard_simulator(older); });
  test::FakeApp app;
  test::LogCapture log;
  ASSERT_TRUE(service.output_text(app, "dictated"));
  EXPECT_TRUE(log.contains("[文本输出] 模拟粘贴快捷键失败: 写入 PRIMARY 选区失败: " + written.error()));
  EXPECT_EQ(clipboard->read_text().value_or("(error)"), "dictated");
  auto keys = PasteSetup::simulator_on(*older);
  ASSERT_TRUE(keys);
  ctrl_v(*keys);
  ASSERT_TRUE(client->wait_for_line("paste:dictated"));
  // Lines come in the order of the keys: a paste sent by the output would be there by now.
  EXPECT_EQ(client->lines(), (std::vector<std::string>{"ready", "paste:dictated"}));
}

// sway names the window with the focus: a native one by its app_id. None while no window has
// the focus, for a window that names nothing, and outside sway.
TEST(VirtualKeyboardFocus, FocusedClassIsTheAppIdSwayNames) {
  auto sway = SwaySession::start();
  ASSERT_TRUE(sway);
  auto keys = PasteSetup::simulator_on(connect());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->focused_window_class(), std::nullopt) << "no window has the focus";
  auto unnamed = sway->paste_client();
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(keys->focused_window_class(), std::nullopt) << "a window without app_id";
  auto terminal = sway->paste_client({"--app-id", "foot"});
  ASSERT_TRUE(terminal);
  EXPECT_EQ(keys->focused_window_class(), "foot");
  test::ScopedEnv no_sway("SWAYSOCK", std::nullopt);
  EXPECT_EQ(keys->focused_window_class(), std::nullopt) << "without sway's IPC";
}

// The paste as the program makes it in sway: the session's own devices and the text output.
// A terminal's window gets the text through PRIMARY and Shift+Insert, any other through the
// clipboard and Ctrl+V; afterwards both selections hold again what another program had put
// there.
TEST(SwayTextOutput, TerminalsPasteThroughPrimaryAndBothSelectionsComeBack) {
  auto sway = SwaySession::start();
  ASSERT_TRUE(sway);
  // No session bus: the portal has nothing to offer.
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorin-bus");
  Devices devices = system_devices();
  ASSERT_EQ(devices.session.describe(), "wayland: hotkey=sway, clipboard=data-control, keys=virtual-keyboard");
  text_output::OutputService service(*devices.clipboard, *devices.primary_selection, devices.key_simulator);
  test::FakeApp app;
  auto owner = clipboard_on(connect());
  auto owner_primary = clipboard_on(connect(), kPrimary);
  ASSERT_TRUE(owner && owner_primary);
  const std::string text = "听写的文字, dictated";
  const struct {
    std::vector<std::string> client;
    std::string pasted;
  } cases[] = {
      {{"--app-id", "foot"}, "primary:" + text},
      {{"--app-id", "org.gnome.TextEditor"}, "paste:" + text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.back());
    ASSERT_TRUE(owner->write_text("the user's clipboard"));
    ASSERT_TRUE(owner_primary->write_text("the user's selection"));
    auto client = sway->paste_client(c.client);
    ASSERT_TRUE(client);
    ASSERT_TRUE(service.output_text(app, text));
    EXPECT_TRUE(client->wait_for_line(c.pasted));
    EXPECT_EQ(owner->read_text().value_or("(error)"), "the user's clipboard");
    EXPECT_EQ(owner_primary->read_text().value_or("(error)"), "the user's selection");
  }
}

}  // namespace
}  // namespace quorin::platform::wayland
