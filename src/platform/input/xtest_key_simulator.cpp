#include "platform/input/xtest_key_simulator.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include "platform/input/keyboard_grabs.h"
#include "platform/x11/window_class.h"
#include "platform/x11/x11_connection.h"

namespace quorin::platform::input {
namespace {

constexpr std::array kKeys = {Key::Control, Key::Shift, Key::V, Key::Insert};
constexpr std::array<KeySym, kKeys.size()> kKeysyms = {XK_Control_L, XK_Shift_L, XK_v, XK_Insert};
// The modifier rows that change what a shortcut means: Shift, Control, Mod1 (Alt), Mod4
// (Super) and Mod5 (AltGr); Lock and Mod2 (Num Lock) are lock keys.
constexpr std::array kShortcutModifierRows = {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex, Mod5MapIndex};

// What a paste needs of the X server, kept from one paste to the next: a connection with
// XTEST, the keycodes of the paste keys and the keycodes of the shortcut modifiers. A
// keymap change (MappingNotify) has both asked again.
class XTestSession {
 public:
  static std::expected<std::unique_ptr<XTestSession>, std::string> open(const std::optional<std::string>& display) {
    auto connection = x11::X11Connection::open(display);
    if (!connection) return std::unexpected(connection.error());
    Display* dpy = (*connection)->display();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor))
      return std::unexpected("X 服务器不支持 XTEST 扩展");
    auto session = std::unique_ptr<XTestSession>(new XTestSession(std::move(*connection)));
    if (auto read = session->read_keycodes(); !read) return std::unexpected(read.error());
    return session;
  }

  Display* display() const { return connection_->display(); }
  bool lost() const { return connection_->lost(); }
  KeyCode code(size_t i) const { return codes_[i]; }

  // Before a paste: checks with one round trip that the server still answers, and takes in
  // the keymap changes made since the last paste. Fails when the connection is lost or a
  // paste key is no longer in the keymap.
  std::expected<void, std::string> catch_up() {
    if (lost()) return std::unexpected(x11::kX11ConnectionLost);
    Display* dpy = display();
    XSync(dpy, False);
    if (lost()) return std::unexpected(x11::kX11ConnectionLost);
    bool changed = false;
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        changed = true;
      }
    }
    if (!changed) return {};
    modifiers_.reset();
    return read_keycodes();
  }

  // The keycodes bound to the shortcut modifiers, asked once per keymap.
  const std::vector<KeyCode>& modifier_codes() {
    if (modifiers_) return *modifiers_;
    modifiers_.emplace();
    XModifierKeymap* map = XGetModifierMapping(display());
    if (!map) return *modifiers_;
    for (int row : kShortcutModifierRows) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[row * map->max_keypermod + k];
        if (code != 0) modifiers_->push_back(code);
      }
    }
    XFreeModifiermap(map);
    return *modifiers_;
  }

 private:
  explicit XTestSession(std::unique_ptr<x11::X11Connection> connection) : connection_(std::move(connection)) {}

  std::expected<void, std::string> read_keycodes() {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      codes_[i] = XKeysymToKeycode(display(), kKeysyms[i]);
      if (codes_[i] == 0) return std::unexpected(fmt::format("当前键盘映射中没有 {} 键", XKeysymToString(kKeysyms[i])));
    }
    return {};
  }

  std::unique_ptr<x11::X11Connection> connection_;
  std::array<KeyCode, kKeys.size()> codes_{};
  std::optional<std::vector<KeyCode>> modifiers_;
};

// The session of the last simulator, waiting for the next one on the same display. A
// simulator owns its session while it lives, so simulators made at the same time each get
// their own. Never destroyed: the connection ends with the process.
struct SessionCache {
  std::mutex mutex;
  std::string display_name;
  std::unique_ptr<XTestSession> session;
};

SessionCache& session_cache() {
  static auto* cache = new SessionCache();
  return *cache;
}

std::string display_name(const std::optional<std::string>& display) {
  if (display) return *display;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

std::unique_ptr<XTestSession> take_cached_session(const std::string& name) {
  SessionCache& cache = session_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.display_name != name) return nullptr;
  return std::move(cache.session);
}

void keep_session(std::string name, std::unique_ptr<XTestSession> session) {
  SessionCache& cache = session_cache();
  std::unique_ptr<XTestSession> replaced;
  std::lock_guard lock(cache.mutex);
  replaced = std::exchange(cache.session, std::move(session));
  cache.display_name = std::move(name);
}

class XTestKeySimulator : public KeySimulator {
 public:
  XTestKeySimulator(std::unique_ptr<XTestSession> session, std::string display_name)
      : session_(std::move(session)), display_(session_->display()), display_name_(std::move(display_name)) {}
  // A key left down by a failed step would stay down for the whole desktop: the server does
  // not release the keys of a client that leaves, nor of one that stays.
  ~XTestKeySimulator() override {
    for (size_t i = kKeys.size(); i-- > 0;)
      if (down_[i]) send(kKeys[i], false);
    if (!session_->lost()) keep_session(std::move(display_name_), std::move(session_));
  }
  XTestKeySimulator(const XTestKeySimulator&) = delete;
  XTestKeySimulator& operator=(const XTestKeySimulator&) = delete;

  std::expected<void, std::string> press(Key key) override { return send(key, true); }
  std::expected<void, std::string> release(Key key) override { return send(key, false); }
  std::expected<void, std::string> click(Key key) override {
    if (auto pressed = send(key, true); !pressed) return pressed;
    return send(key, false);
  }

  bool keyboard_grabbed() override { return keyboard_grabs().held(); }

  std::vector<unsigned> held_modifiers() override {
    std::vector<unsigned> held;
    if (session_->lost()) return held;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (const KeyCode code : session_->modifier_codes())
      if ((keys[code / 8] & (1 << (code % 8))) != 0) held.push_back(code);
    return held;
  }

  std::expected<void, std::string> lift(unsigned modifier) override {
    if (session_->lost()) return std::unexpected(x11::kX11ConnectionLost);
    if (!XTestFakeKeyEvent(display_, modifier, False, CurrentTime))
      return std::unexpected(fmt::format("XTEST 拒绝了释放按键 {}", modifier));
    XSync(display_, False);
    return {};
  }

  std::optional<std::string> focused_window_class() override {
    if (session_->lost()) return std::nullopt;
    Window window = None;
    int revert = 0;
    XGetInputFocus(display_, &window, &revert);
    return x11::window_class(display_, window);
  }

 private:
  static size_t index(Key key) {
    for (size_t i = 0; i < kKeys.size(); ++i)
      if (kKeys[i] == key) return i;
    return 0;
  }

  std::expected<void, std::string> send(Key key, bool pressed) {
    const size_t i = index(key);
    if (session_->lost()) return std::unexpected(x11::kX11ConnectionLost);
    if (!XTestFakeKeyEvent(display_, session_->code(i), pressed ? True : False, CurrentTime))
      return std::unexpected(fmt::format("XTEST 拒绝了按键 {}", key_name(key)));
    down_[i] = pressed;
    // Synchronous, so each step has reached the server before the caller's pause begins.
    XSync(display_, False);
    if (session_->lost()) return std::unexpected(x11::kX11ConnectionLost);
    return {};
  }

  std::unique_ptr<XTestSession> session_;
  Display* display_;
  std::string display_name_;
  std::array<bool, kKeys.size()> down_{};
};

}  // namespace

std::expected<std::unique_ptr<KeySimulator>, std::string> create_xtest_key_simulator(
    const std::optional<std::string>& display) {
  std::string name = display_name(display);
  std::unique_ptr<XTestSession> session = take_cached_session(name);
  // A kept connection whose server has gone, or whose keymap lost a paste key, gives way
  // to a new one.
  if (session && !session->catch_up()) session.reset();
  if (!session) {
    auto opened = XTestSession::open(display);
    if (!opened) return std::unexpected(opened.error());
    session = std::move(*opened);
  }
  return std::make_unique<XTestKeySimulator>(std::move(session), std::move(name));
}

}  // namespace quorin::platform::input
