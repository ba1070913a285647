/*
 * Starts a bus daemon, a scripted backend and the portal service as child processes, then drives
 * the shortcut and key-simulation clients through them. Tests steer the backend over a separate
 * control connection, telling it which chord to activate or how to answer next, and read back its
 * record of what arrived. One desktop serves the whole PortalTest suite, so a test that reads the
 * record notes its length first and compares what was added after that. Shortcut events come back
 * through handlers that append to a locked log, which tests wait on with a time limit.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/input/portal_global_shortcuts.h"
#include "platform/input/portal_key_simulator.h"
#include "platform/portal/portal_probe.h"
#include "support/desktop.h"
#include "support/test_env.h"

// The portal clients against the real xdg-desktop-portal on a session bus of the suite's own,
// with the fake desktop backend of fake_portal_backend.py behind it.
namespace quorin::platform::portal {
namespace {

namespace fs = std::filesystem;
using input::create_portal_global_shortcuts;
using input::KeyChord;
using input::portal_key_simulator_factory;
using input::ShortcutState;

constexpr const char* kPortalBinary = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.quorintest";
// Ties the backend to the portal: the same name stands in UseIn of the .portal file and in
// XDG_CURRENT_DESKTOP of the portal process, which is how the portal picks its backend.
constexpr const char* kDesktop = "quorintest";

// Asks the bus daemon itself whether a service has taken its name. A failed call counts as not
// owned, so wait_until can keep polling while the service starts.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Polls up to 500 times, 20 ms apart, so about 10 s plus the time that done itself takes. The last
// check after the loop catches a condition that came true during the final sleep; false means that
// time ran out.
template <typename Done>
bool wait_until(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A private session bus, the fake backend on it and xdg-desktop-portal choosing that backend
// for the private desktop name.
class PortalDesktop {
 public:
  // Brings the parts up in the order they depend on each other: bus, control connection, backend,
  // portal. Each step waits until the one before it can be reached. On failure it returns null
  // with the reason in error, and the destructor of the partly built object cleans up what had
  // been started.
  static std::unique_ptr<PortalDesktop> start(std::string& error) {
    for (const char* tool : {kPortalBinary, "/usr/bin/dbus-daemon", "/usr/bin/python3"}) {
      if (!fs::exists(tool)) {
        error = std::string(tool) + " is missing: install dbus-daemon, xdg-desktop-portal and python3-dbus";
        return nullptr;
      }
    }
    // std::make_unique cannot reach the private constructor.
    auto self = std::unique_ptr<PortalDesktop>(new PortalDesktop());
    const fs::path root = self->home.home();
    fs::create_directories(root / "bus");
    fs::create_directories(root / "portals");
    test::write_text(root / "bus.conf",
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" +
                         (root / "bus").string() +
                         "</listen><auth>EXTERNAL</auth>\n"
                         "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                         "<allow own=\"*\"/></policy>"
                         "</busconfig>\n");
    test::write_text(root / "portals" / "quorintest.portal",
                     std::string("[portal]\nDBusName=") + kBackendName +
                         "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;"
                         "org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=" +
                         kDesktop + "\n");
    // With unix:dir the daemon picks the socket name itself, so the address has to be read from
    // its standard output, descriptor 1. --nofork keeps the daemon the direct child that the
    // ChildProcess holds.
    self->daemon = test::ChildProcess::start(
        {"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (root / "bus.conf").string()});
    std::string address;
    wait_until([&] {
      for (const auto& line : self->daemon->lines())
        if (line.starts_with("unix:")) address = line;
      return !address.empty();
    });
    if (address.empty()) {
      error = "dbus-daemon printed no address";
      return nullptr;
    }
    // The clients under test find their bus through this variable, so it has to be set before the
    // first of them connects. The object holds it for as long as the desktop lives.
    self->bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    GError* failure = nullptr;
    // A connection of its own, apart from the one GLib shares within a process, so control calls
    // do not lean on the clients' connection. The message-bus flag makes GDBus send the Hello that
    // a bus expects first.
    self->control = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (!self->control) {
      error = "cannot connect to the private bus " + address + ": " + failure->message;
      g_error_free(failure);
      return nullptr;
    }
    const test::Environment env{{"DBUS_SESSION_BUS_ADDRESS", address},
                                {"XDG_DESKTOP_PORTAL_DIR", (root / "portals").string()},
                                {"XDG_CURRENT_DESKTOP", kDesktop}};
    self->backend = test::ChildProcess::start({"/usr/bin/python3", QUORIN_FAKE_PORTAL_BACKEND, kBackendName}, env);
    // The portal is started once the backend owns its name, so its calls find someone to answer
    // them.
    if (!wait_until([&] { return name_has_owner(self->control, kBackendName); })) {
      error = "the fake backend did not start (python3-dbus and python3-gi are needed)";
      return nullptr;
    }
    self->portal = test::ChildProcess::start({kPortalBinary}, env);
    if (!wait_until([&] { return name_has_owner(self->control, "org.freedesktop.portal.Desktop"); })) {
      error = "xdg-desktop-portal did not take its name";
      return nullptr;
    }
    return self;
  }

  // Stops the portal and the backend while their bus still runs, and the daemon last. The control
  // connection is a raw GObject reference that has to be dropped by hand.
  ~PortalDesktop() {
    portal.reset();
    backend.reset();
    if (control) g_object_unref(control);
    daemon.reset();
  }

  // Calls the fake backend's control method.
  void tell(const char* method, GVariant* args = nullptr) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(control, kBackendName, "/org/freedesktop/portal/desktop", "org.quorin.FakePortal",
                                    method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // A failed ASSERT returns from tell alone and not from the calling test, which runs on with
    // the failure recorded.
    ASSERT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    g_variant_unref(reply);
  }

  // Sets the response code for the next call of that backend method: the clients report 1 as the
  // user's refusal and 2 as a request that was ended.
  void answer_next(const char* method, unsigned code) { tell("Answer", g_variant_new("(su)", method, code)); }

  // What reached the backend so far.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(control, kBackendName, "/org/freedesktop/portal/desktop",
                                                  "org.quorin.FakePortal", "Records", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    // The &s format lends a pointer into the reply, so each line is copied into the vector before
    // the reply is released.
    const gchar* line = nullptr;
    while (g_variant_iter_next(iter, "&s", &line)) out.emplace_back(line);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  // The records added after the first `from`, filtered to those beginning with `prefix`.
  std::vector<std::string> records_since(std::size_t from, const std::string& prefix) {
    // An index past the end of the record gives an empty list.
    auto all = records();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].starts_with(prefix)) out.push_back(all[i]);
    return out;
  }

  test::TempHome home;
  std::optional<test::ScopedEnv> bus_env;
  GDBusConnection* control = nullptr;

 private:
  PortalDesktop() = default;
  std::unique_ptr<test::ChildProcess> daemon;
  std::unique_ptr<test::ChildProcess> backend;
  std::unique_ptr<test::ChildProcess> portal;
};

// What a shortcut's handler was told, in order.
struct HandlerLog {
  // wait_for blocks the test's thread, so the events it waits for come in on another; the mutex
  // guards the list between them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

  input::ShortcutHandler handler(const std::string& name) {
    return [this, name](ShortcutState state) {
      std::lock_guard lock(mutex);
      events.push_back(name + (state == ShortcutState::Pressed ? " pressed" : " released"));
      changed.notify_all();
    };
  }
  // Waits until `count` events arrived; the events then.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate also covers events that came before the wait began and wakeups without news.
    // After 10 s the list is returned as it stands, so a missing event shows as a failed
    // comparison and not as a hang.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
    return events;
  }
};

class PortalTest : public testing::Test {
 protected:
  // Starting three processes is slow, so it is done once for the suite. A failed start leaves null
  // and the reason behind, and SetUp then fails each test with that text. The released pointer is
  // deleted in TearDownTestSuite.
  static void SetUpTestSuite() { desktop_ = PortalDesktop::start(error_).release(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(desktop_, nullptr) << error_; }

  static PortalDesktop* desktop_;
  static std::string error_;
};

PortalDesktop* PortalTest::desktop_ = nullptr;
std::string PortalTest::error_;

const KeyChord kF2{.shift = true, .control = true, .key = "F2"};
const KeyChord kSuperA{.super = true, .key = "KeyA"};

TEST_F(PortalTest, ProbeReadsTheVersionsOfBothPortals) {
  const PortalSupport support = probe_portals();
  EXPECT_EQ(support.global_shortcuts, 1u);
  EXPECT_EQ(support.remote_desktop, 1u);
}

TEST(PortalProbeTest, NoSessionBusOffersNothing) {
  test::TempHome home;
  // No socket exists at this path, so connecting fails and no real session bus is reached. A plain
  // TEST is enough, since no desktop is needed.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
  const PortalSupport support = probe_portals();
  // An empty optional, as opposed to a version number, says that the portal is not offered.
  EXPECT_FALSE(support.global_shortcuts);
  EXPECT_FALSE(support.remote_desktop);
}

// The chords travel in CreateSession with their triggers; the desktop's Activated and
// Deactivated reach the right handler once each, a repeated Activated adds nothing, and a chord
// taken away hears nothing more.
TEST_F(PortalTest, PressAndReleaseReachTheHandlerOfTheirChord) {
  auto created = create_portal_global_shortcuts();
  ASSERT_TRUE(created) << created.error();
  auto& shortcuts = **created;
  HandlerLog log;
  // Taken before the first registration, because the record also holds what earlier tests caused.
  const std::size_t from = desktop_->records().size();
  ASSERT_TRUE(shortcuts.register_chord(kF2, log.handler("F2")));
  ASSERT_TRUE(shortcuts.register_chord(kSuperA, log.handler("A")));
  // Each registration opens a session with all the chords so far: the first lists F2 alone, the
  // second lists super+KeyA and then F2 again. An entry reads id|description|trigger, and entries
  // are joined by semicolons.
  EXPECT_EQ(desktop_->records_since(from, "GlobalShortcuts.CreateSession"),
            (std::vector<std::string>{
                "GlobalShortcuts.CreateSession shift+control+F2|Quorin shift+control+F2|CTRL+SHIFT+F2",
                "GlobalShortcuts.CreateSession super+KeyA|Quorin super+KeyA|LOGO+a;"
                "shift+control+F2|Quorin shift+control+F2|CTRL+SHIFT+F2",
            }));
  EXPECT_TRUE(desktop_->records_since(from, "GlobalShortcuts.BindShortcuts").empty());

  // Five signals give four events, since the second Activate comes while F2 is still down.
  desktop_->tell("Activate", g_variant_new("(s)", "shift+control+F2"));
  desktop_->tell("Activate", g_variant_new("(s)", "shift+control+F2"));
  desktop_->tell("Deactivate", g_variant_new("(s)", "shift+control+F2"));
  desktop_->tell("Activate", g_variant_new("(s)", "super+KeyA"));
  desktop_->tell("Deactivate", g_variant_new("(s)", "super+KeyA"));
  EXPECT_EQ(log.wait_for(4), (std::vector<std::string>{"F2 pressed", "F2 released", "A pressed", "A released"}));

  ASSERT_TRUE(shortcuts.unregister_chord(kSuperA));
  EXPECT_FALSE(shortcuts.unregister_chord(kSuperA));
  // A duplicate is refused and leaves the first handler in place, which is why the next press is
  // logged as F2 and not as again.
  EXPECT_FALSE(shortcuts.register_chord(kF2, log.handler("again")));
  // The removed chord is activated before F2, so that by the time the F2 press arrives as the
  // fifth event, a press of A that still got through would be in the list as well.
  desktop_->tell("Activate", g_variant_new("(s)", "super+KeyA"));
  desktop_->tell("Activate", g_variant_new("(s)", "shift+control+F2"));
  EXPECT_EQ(log.wait_for(5).back(), "F2 pressed");
  EXPECT_EQ(log.wait_for(5).size(), 5u);
}

// A refused request is a clear error; the chords registered before keep working and the next
// registration succeeds.
TEST_F(PortalTest, ARefusedRegistrationIsAClearErrorAndTheOthersStay) {
  const struct {
    unsigned response;
    const char* error;
  } cases[] = {
      {1, "注册快捷键 super+KeyA失败: 用户拒绝了请求"},
      {2, "注册快捷键 super+KeyA失败: 桌面门户中止了请求（响应 2）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    auto created = create_portal_global_shortcuts();
    ASSERT_TRUE(created) << created.error();
    auto& shortcuts = **created;
    HandlerLog log;
    ASSERT_TRUE(shortcuts.register_chord(kF2, log.handler("F2")));
    // Set after F2 is registered, so the refusal meets the session that the second chord asks for.
    desktop_->answer_next("GlobalShortcuts.CreateSession", c.response);
    auto refused = shortcuts.register_chord(kSuperA, log.handler("A"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);

    desktop_->tell("Activate", g_variant_new("(s)", "shift+control+F2"));
    desktop_->tell("Deactivate", g_variant_new("(s)", "shift+control+F2"));
    EXPECT_EQ(log.wait_for(2), (std::vector<std::string>{"F2 pressed", "F2 released"}));
    // The scripted answer was used up by the refused call, so the same chord is accepted now.
    EXPECT_TRUE(shortcuts.register_chord(kSuperA, log.handler("A")));
  }
}

TEST_F(PortalTest, PasteKeysReachTheDesktopInOrderThroughOneSession) {
  auto factory = portal_key_simulator_factory();
  auto first = factory();
  auto second = factory();
  ASSERT_TRUE(first && second);
  const std::size_t from = desktop_->records().size();
  ASSERT_TRUE((*first)->press(input::Key::Control));
  ASSERT_TRUE((*first)->click(input::Key::V));
  ASSERT_TRUE((*first)->release(input::Key::Control));
  ASSERT_TRUE((*second)->press(input::Key::Shift));
  ASSERT_TRUE((*second)->click(input::Key::Insert));
  ASSERT_TRUE((*second)->release(input::Key::Shift));
  // Six calls give eight records, since a click is a press and a release. The keysyms are 0xffe3
  // for Control, 0x76 for v, 0xffe1 for Shift and 0xff63 for Insert.
  const std::vector<std::string> expected{
      "keysym 0xffe3 press", "keysym 0x76 press",   "keysym 0x76 release",   "keysym 0xffe3 release",
      "keysym 0xffe1 press", "keysym 0xff63 press", "keysym 0xff63 release", "keysym 0xffe1 release",
  };
  // The portal hands the keys on without waiting for the backend.
  EXPECT_TRUE(wait_until([&] { return desktop_->records_since(from, "keysym").size() >= expected.size(); }));
  EXPECT_EQ(desktop_->records_since(from, "keysym"), expected);
  // At most one and not exactly one: both simulators share a session, and one that is already open
  // needs no new Start.
  EXPECT_LE(desktop_->records_since(from, "RemoteDesktop.Start").size(), 1u);
  const auto selected = desktop_->records_since(from, "RemoteDesktop.SelectDevices");
  // all_of also holds for an empty list, which fits a session that was open before this test.
  EXPECT_TRUE(std::all_of(selected.begin(), selected.end(),
                          [](const std::string& s) { return s == "RemoteDesktop.SelectDevices types=1"; }));

  // Through the portal these queries give neutral answers: not grabbed, no modifiers held, no
  // window class.
  EXPECT_FALSE((*first)->keyboard_grabbed());
  EXPECT_TRUE((*first)->held_modifiers().empty());
  EXPECT_EQ((*first)->focused_window_class(), std::nullopt);
}

// The user refuses the desktop's question: the key fails with a clear error, and the next key
// asks again and goes through. A session the desktop ended is opened anew.
TEST_F(PortalTest, ARefusedRemoteDesktopIsAClearErrorAndAskedAgain) {
  auto simulator = portal_key_simulator_factory()();
  ASSERT_TRUE(simulator);
  // Ends a session that an earlier test may have left open, so the next key has to go through
  // RemoteDesktop.Start, where the refusal is waiting.
  desktop_->tell("EndRemoteSessions");
  desktop_->answer_next("RemoteDesktop.Start", 1);
  auto refused = (*simulator)->press(input::Key::Control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "开始远程桌面会话失败: 用户拒绝了请求");

  // Counted from after the refusal, so the single Start below is the second question and not the
  // refused one.
  const std::size_t from = desktop_->records().size();
  ASSERT_TRUE((*simulator)->click(input::Key::V));
  EXPECT_EQ(desktop_->records_since(from, "RemoteDesktop.Start").size(), 1u);
  EXPECT_TRUE(wait_until([&] { return desktop_->records_since(from, "keysym").size() >= 2; }));
  EXPECT_EQ(desktop_->records_since(from, "keysym"),
            (std::vector<std::string>{"keysym 0x76 press", "keysym 0x76 release"}));
}

}  // namespace
}  // namespace quorin::platform::portal
