/*
 * Turns key presses and releases into NotifyKeyboardKeysym calls on one remote-desktop session
 * that the simulators of the process share. Each key goes through `send`, which takes the mutex,
 * has `ensure_open` set up a session if none is in force, and then calls `notify`. The setup runs
 * in a fixed order: CreateSession, the subscription to Closed, SelectDevices, Start; only after
 * that does the session's path go into `session_`. A Closed signal just sets a flag, which the
 * next key reads.
 */
#include "platform/input/portal_key_simulator.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/portal/portal_bus.h"
#include "platform/x11/window_class.h"

namespace quorin::platform::input {
namespace {

using portal::kPortalPath;
using portal::PortalBus;
using portal::session_handle_of;
using portal::Variant;

constexpr const char* kRemoteInterface = "org.freedesktop.portal.RemoteDesktop";
// A bit, not an index: it is sent as `types` in SelectDevices and tested against the `devices`
// mask that Start answers with.
constexpr guint32 kKeyboardDevice = 1;
constexpr std::chrono::seconds kSetupLimit{30};
// Start may wait for the user to answer the desktop's question.
constexpr std::chrono::seconds kStartLimit{180};

// X keysyms: Control_L, Shift_L, v, Insert.
int keysym_of(Key key) {
  switch (key) {
    case Key::Control: return 0xffe3;
    case Key::Shift: return 0xffe1;
    case Key::V: return 0x76;
    case Key::Insert: return 0xff63;
  }
  return 0;
}

// Returns a floating variant, which the g_variant_new around the call takes over through its
// `@a{sv}`. `extra` is consumed only when `extra_key` is given, so pass both or neither. `token`
// must be the one handed to `request` for the same call.
GVariant* options_with_token(const std::string& token, const char* extra_key = nullptr, GVariant* extra = nullptr) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (extra_key) g_variant_builder_add(&options, "{sv}", extra_key, extra);
  return g_variant_builder_end(&options);
}

// The process's remote-desktop session, opened at its first use.
class RemoteDesktopSession {
 public:
  std::expected<void, std::string> send(Key key, bool pressed) {
    std::lock_guard lock(mutex_);
    if (auto open = ensure_open(); !open) return open;
    if (notify(key, pressed)) return {};
    // The desktop may have ended the session before its Closed signal reached us: once more
    // on a new one.
    *closed_ = true;
    // With the flag set, this drops the old session and opens another; on a live bus it would
    // otherwise return at once with the session that just failed. A second failure goes to the
    // caller, so a key is tried twice at most.
    if (auto open = ensure_open(); !open) return open;
    auto sent = notify(key, pressed);
    if (!sent) return std::unexpected(fmt::format("远程桌面门户无法发送按键 {}: {}", key_name(key), sent.error()));
    return {};
  }

 private:
  std::expected<Variant, std::string> notify(Key key, bool pressed) {
    return bus_->call(kPortalPath, kRemoteInterface, "NotifyKeyboardKeysym",
                      g_variant_new("(o@a{sv}iu)", session_.c_str(), g_variant_new("a{sv}", nullptr), keysym_of(key),
                                    pressed ? 1u : 0u));
  }

  // Called under `mutex_`.
  std::expected<void, std::string> ensure_open() {
    // The session and its subscription belonged to the lost connection, so they are forgotten with
    // it and nothing is unsubscribed.
    if (bus_ && bus_->closed()) {
      closed_subscription_ = 0;
      session_.clear();
      bus_.reset();
    }
    if (!session_.empty() && !closed_->load()) return {};
    // The bus still lives here but the session has ended, so its subscription is removed before a
    // new one takes its place.
    if (!session_.empty()) close_subscription();
    session_.clear();
    if (!bus_) {
      auto bus = PortalBus::open();
      if (!bus) return std::unexpected(bus.error());
      bus_ = std::move(*bus);
    }
    const std::string session_token = bus_->next_token("quorin_paste");
    const std::string token = bus_->next_token("quorin_paste_request");
    auto created = bus_->request(
        kRemoteInterface, "CreateSession",
        g_variant_new("(@a{sv})",
                      options_with_token(token, "session_handle_token", g_variant_new_string(session_token.c_str()))),
        token, "创建远程桌面会话", kSetupLimit);
    if (!created) return std::unexpected(created.error());
    const std::string session = session_handle_of(created->get(), bus_->token_path("session", session_token));
    // Each session gets a flag of its own, and the callback holds that flag rather than `this`. A
    // late Closed of an earlier session therefore cannot mark the new one as ended. Subscribing
    // before the setup goes on also catches a Closed that comes while the user is being asked.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    closed_subscription_ = bus_->subscribe("org.freedesktop.portal.Session", "Closed", session.c_str(),
                                           [closed](GVariant*) { *closed = true; });
    closed_ = closed;
    auto opened = select_and_start(session);
    if (!opened) {
      (void)bus_->call(session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr);
      close_subscription();
      return opened;
    }
    // Set last: while `session_` is empty the next key starts the setup from the beginning, so a
    // failed or refused one leaves no half-open session behind in this object.
    session_ = session;
    return {};
  }

  std::expected<void, std::string> select_and_start(const std::string& session) {
    std::string token = bus_->next_token("quorin_paste_request");
    auto selected =
        bus_->request(kRemoteInterface, "SelectDevices",
                      g_variant_new("(o@a{sv})", session.c_str(),
                                    options_with_token(token, "types", g_variant_new_uint32(kKeyboardDevice))),
                      token, "选择远程桌面的键盘", kSetupLimit);
    if (!selected) return std::unexpected(selected.error());
    token = bus_->next_token("quorin_paste_request");
    auto started = bus_->request(kRemoteInterface, "Start",
                                 g_variant_new("(os@a{sv})", session.c_str(), "", options_with_token(token)), token,
                                 "开始远程桌面会话", kStartLimit);
    if (!started) return std::unexpected(started.error());
    // Stays 0 when the answer has no `devices` entry. A mask of 3 passes, since 3 & 1 is 1; a mask
    // of 2 is refused, since the keyboard's bit is missing.
    guint32 devices = 0;
    if (!g_variant_lookup(started->get(), "devices", "u", &devices) || !(devices & kKeyboardDevice))
      return std::unexpected("开始远程桌面会话失败: 桌面没有允许使用键盘");
    return {};
  }

  void close_subscription() {
    bus_->unsubscribe(closed_subscription_);
    closed_subscription_ = 0;
  }

  // Held for the whole of `send`, the wait for the user's answer included, so a key from another
  // thread waits until the setup is over and then uses its result.
  std::mutex mutex_;
  std::unique_ptr<PortalBus> bus_;
  std::string session_;
  unsigned closed_subscription_ = 0;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

class PortalKeySimulator final : public KeySimulator {
 public:
  explicit PortalKeySimulator(std::shared_ptr<RemoteDesktopSession> session) : session_(std::move(session)) {}

  std::expected<void, std::string> press(Key key) override { return session_->send(key, true); }
  std::expected<void, std::string> release(Key key) override { return session_->send(key, false); }
  std::expected<void, std::string> click(Key key) override {
    // A press that failed is not followed by a release.
    if (auto pressed = press(key); !pressed) return pressed;
    return release(key);
  }

  // The portal tells nothing of grabs or held keys.
  bool keyboard_grabbed() override { return false; }
  std::vector<unsigned> held_modifiers() override { return {}; }
  std::expected<void, std::string> lift(unsigned modifier) override {
    return std::unexpected(fmt::format("远程桌面门户无法松开按住的修饰键 {}", modifier));
  }
  // Nor of the focused window; for an X11 one, the window manager of the desktop's XWayland
  // names it (and names none while a Wayland window has the focus).
  std::optional<std::string> focused_window_class() override { return x11::active_window_class(); }

 private:
  std::shared_ptr<RemoteDesktopSession> session_;
};

}  // namespace

input::KeySimulatorFactory portal_key_simulator_factory() {
  // One session per process: the desktop asks the user at most once per run.
  static const auto shared = std::make_shared<RemoteDesktopSession>();
  // Making a simulator asks nothing of the portal and so reports no error about it; a missing
  // portal or a refusal shows at the first key.
  return [] {
    return std::expected<std::unique_ptr<KeySimulator>, std::string>(std::make_unique<PortalKeySimulator>(shared));
  };
}

}  // namespace quorin::platform::input
