#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/wayland/desktop/headless_session.h"
#include "support/desktop.h"
#include "support/test_env.h"

// A headless GNOME compositor of its own for each test: mutter 43 with one virtual monitor,
// its Xwayland, and a private session bus.
//
// mutter runs as root without complaint, so unlike sway it needs no user of its own. It gets
// a private 0700 runtime folder (also its HOME) and a dbus-daemon of its own, on which it
// offers its RemoteDesktop, ScreenCast and display services. mutter chooses the Xwayland
// display number and the auth file itself and hands them only to its children: the one
// command it starts (`mutter … -- sh -c …`) writes DISPLAY, XAUTHORITY and WAYLAND_DISPLAY to
// a file and then waits for mutter to end (mutter quits when that command exits).
//
// The headless seat has no keyboard until an input device appears, and without one no window
// gets the keyboard focus nor the clipboard's selection. A session of mutter's own
// RemoteDesktop API (org.gnome.Mutter.RemoteDesktop, what GNOME's portal backend drives)
// gives the seat a virtual keyboard once its first key is sent, and types the test's keys;
// it lives as long as our connection to the bus.
namespace quorin::test {

class MutterSession {
 public:
  // Fails the test (never skips) when a tool is missing or mutter does not come up.
  static std::unique_ptr<MutterSession> start() {
    if (!tools_installed({"mutter", "Xwayland", "dbus-daemon"}, "mutter, xwayland, dbus-daemon")) return nullptr;
    auto session = std::unique_ptr<MutterSession>(new MutterSession());
    session->dir_ = make_runtime_dir("mutter");
    if (session->dir_.empty()) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (!session->start_bus(deadline) || !session->start_mutter(deadline) || !session->start_keyboard(deadline))
      return nullptr;
    return session;
  }

  ~MutterSession() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    mutter_.reset();
    daemon_.reset();
    remove_runtime_dir(dir_);
  }
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // mutter's Xwayland, which this process's DISPLAY and XAUTHORITY name while the session lives.
  const std::string& x_display() const { return x_display_; }

  // For the Wayland clients the test starts.
  Environment env() const { return {{"WAYLAND_DISPLAY", wayland_}, {"XDG_RUNTIME_DIR", dir_}}; }

  // Presses (or lets go of) the key of `keysym` on the RemoteDesktop session's keyboard.
  bool key(unsigned keysym, bool pressed) const {
    return call(session_path_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                g_variant_new("(ub)", keysym, pressed));
  }

  void ctrl_v() const {
    constexpr unsigned kControlL = 0xffe3, kV = 0x0076;
    EXPECT_TRUE(key(kControlL, true) && key(kV, true) && key(kV, false) && key(kControlL, false))
        << "mutter did not take the keys";
  }

  // The test's own window, which prints "ready" once it has the keyboard focus.
  std::unique_ptr<ChildProcess> paste_client(std::vector<std::string> args = {}) const {
    return start_paste_client(env(), std::move(args));
  }

 private:
  MutterSession() = default;

  template <typename Done>
  static bool wait_until(std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  bool start_bus(std::chrono::steady_clock::time_point deadline) {
    daemon_ = ChildProcess::start(
        {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + dir_ + "/bus"});
    std::string address;
    wait_until(deadline, [&] {
      for (const auto& line : daemon_ ? daemon_->lines() : std::vector<std::string>{})
        if (line.starts_with("unix:")) address = line;
      return !address.empty();
    });
    if (address.empty()) {
      ADD_FAILURE() << "the private dbus-daemon printed no address";
      return false;
    }
    bus_address_ = address;
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
      ADD_FAILURE() << "cannot connect to the private bus " << address << ": " << error->message;
      g_error_free(error);
      return false;
    }
    return true;
  }

  bool start_mutter(std::chrono::steady_clock::time_point deadline) {
    const std::string facts = dir_ + "/session";
    // Written whole, then renamed: the test never reads half of it.
    const std::string report =
        "exec >/dev/null 2>&1; printf '%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" \"$WAYLAND_DISPLAY\" > \"$0.part\" && "
        "mv \"$0.part\" \"$0\"; while kill -0 $PPID; do sleep 1; done";
    mutter_ = ChildProcess::start(
        {"mutter", "--headless", "--wayland", "--virtual-monitor", "1024x768", "--", "sh", "-c", report, facts},
        {{"HOME", dir_}, {"XDG_RUNTIME_DIR", dir_}, {"DBUS_SESSION_BUS_ADDRESS", bus_address_}});
    if (!mutter_ || !wait_until(deadline, [&] { return std::filesystem::exists(facts); })) {
      ADD_FAILURE() << "mutter did not start its session in " << dir_;
      return false;
    }
    std::ifstream in(facts);
    std::string xauthority;
    std::getline(in, x_display_);
    std::getline(in, xauthority);
    std::getline(in, wayland_);
    if (x_display_.empty() || wayland_.empty()) {
      ADD_FAILURE() << "mutter started without Xwayland or a Wayland socket";
      return false;
    }
    env_.set("DISPLAY", x_display_);
    env_.set("XAUTHORITY", xauthority.empty() ? std::nullopt : std::optional(xauthority));
    if (!wait_until(deadline, [&] {
          Display* display = XOpenDisplay(x_display_.c_str());
          if (display) XCloseDisplay(display);
          return display != nullptr;
        })) {
      ADD_FAILURE() << "mutter's Xwayland " << x_display_ << " takes no connection";
      return false;
    }
    return true;
  }

  bool start_keyboard(std::chrono::steady_clock::time_point deadline) {
    constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
    if (!wait_until(deadline, [&] {
          GVariant* reply = call_with_reply("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", kService));
          gboolean owned = false;
          if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
          }
          return owned;
        })) {
      ADD_FAILURE() << "mutter offers no " << kService << " on its bus";
      return false;
    }
    GVariant* reply = call_with_reply(kService, "/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession", nullptr);
    if (!reply) {
      ADD_FAILURE() << "mutter made no RemoteDesktop session";
      return false;
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    session_path_ = path;
    g_variant_unref(reply);
    constexpr unsigned kShiftL = 0xffe1;
    if (!call(session_path_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr) ||
        !key(kShiftL, true) || !key(kShiftL, false)) {
      ADD_FAILURE() << "the RemoteDesktop session gave no keyboard";
      return false;
    }
    return true;
  }

  // A call to mutter's RemoteDesktop service (or the bus itself); the reply, or null after a
  // failure, which the test's output names.
  GVariant* call_with_reply(const char* service, const char* path, const char* interface, const char* method,
                            GVariant* args) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, service, path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  bool call(const char* path, const char* interface, const char* method, GVariant* args) const {
    GVariant* reply = call_with_reply("org.gnome.Mutter.RemoteDesktop", path, interface, method, args);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  std::string dir_;
  std::string bus_address_;
  std::string x_display_;
  std::string wayland_;
  std::string session_path_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> mutter_;
  GDBusConnection* bus_ = nullptr;
  ScopedEnv env_;
};

}  // namespace quorin::test
