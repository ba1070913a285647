#include "platform/input/xtest_key_simulator.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>

#include <fmt/format.h>

#include "platform/input/keyboard_grabs.h"
#include "platform/x11/x11_connection.h"

namespace quorin::platform::input {
namespace {

constexpr std::array kKeys = {Key::Control, Key::Shift, Key::V, Key::Insert};
constexpr std::array<KeySym, kKeys.size()> kKeysyms = {XK_Control_L, XK_Shift_L, XK_v, XK_Insert};
// The modifier rows that change what a shortcut means: Shift, Control, Mod1 (Alt), Mod4
// (Super) and Mod5 (AltGr); Lock and Mod2 (Num Lock) are lock keys.
constexpr std::array kShortcutModifierRows = {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex,
                                              Mod5MapIndex};

class XTestKeySimulator : public KeySimulator {
 public:
  XTestKeySimulator(std::unique_ptr<x11::X11Connection> connection, std::array<KeyCode, kKeys.size()> codes)
      : connection_(std::move(connection)), display_(connection_->display()), codes_(codes) {}
  // A key left down by a failed step would stay down for the whole desktop: the server does
  // not release the keys of a client that leaves.
  ~XTestKeySimulator() override {
    for (size_t i = kKeys.size(); i-- > 0;)
      if (down_[i]) send(kKeys[i], false);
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
    if (connection_->lost()) return held;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return held;
    for (int row : kShortcutModifierRows) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[row * map->max_keypermod + k];
        if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) held.push_back(code);
      }
    }
    XFreeModifiermap(map);
    return held;
  }

  std::expected<void, std::string> lift(unsigned modifier) override {
    if (connection_->lost()) return std::unexpected(x11::kX11ConnectionLost);
    if (!XTestFakeKeyEvent(display_, modifier, False, CurrentTime))
      return std::unexpected(fmt::format("XTEST 拒绝了释放按键 {}", modifier));
    XSync(display_, False);
    return {};
  }

  std::optional<std::string> focused_window_class() override {
    if (connection_->lost()) return std::nullopt;
    Window window = None;
    int revert = 0;
    XGetInputFocus(display_, &window, &revert);
    // The focus often sits on a child of the application's top-level window, which alone
    // carries WM_CLASS.
    while (window != None && window != PointerRoot) {
      XClassHint hint{};
      if (XGetClassHint(display_, window, &hint)) {
        std::optional<std::string> name;
        if (hint.res_class) name = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (name) return name;
      }
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, window, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root) break;
      window = parent;
    }
    return std::nullopt;
  }

 private:
  static size_t index(Key key) {
    for (size_t i = 0; i < kKeys.size(); ++i)
      if (kKeys[i] == key) return i;
    return 0;
  }

  std::expected<void, std::string> send(Key key, bool pressed) {
    const size_t i = index(key);
    if (connection_->lost()) return std::unexpected(x11::kX11ConnectionLost);
    if (!XTestFakeKeyEvent(display_, codes_[i], pressed ? True : False, CurrentTime))
      return std::unexpected(fmt::format("XTEST 拒绝了按键 {}", key_name(key)));
    down_[i] = pressed;
    // Synchronous, so each step has reached the server before the caller's pause begins.
    XSync(display_, False);
    if (connection_->lost()) return std::unexpected(x11::kX11ConnectionLost);
    return {};
  }

  std::unique_ptr<x11::X11Connection> connection_;
  Display* display_;
  std::array<KeyCode, kKeys.size()> codes_;
  std::array<bool, kKeys.size()> down_{};
};

}  // namespace

std::expected<std::unique_ptr<KeySimulator>, std::string> create_xtest_key_simulator(
    const std::optional<std::string>& display) {
  auto connection = x11::X11Connection::open(display);
  if (!connection) return std::unexpected(connection.error());
  Display* dpy = (*connection)->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor))
    return std::unexpected("X 服务器不支持 XTEST 扩展");
  std::array<KeyCode, kKeys.size()> codes{};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    codes[i] = XKeysymToKeycode(dpy, kKeysyms[i]);
    if (codes[i] == 0) return std::unexpected(fmt::format("当前键盘映射中没有 {} 键", XKeysymToString(kKeysyms[i])));
  }
  return std::make_unique<XTestKeySimulator>(std::move(*connection), codes);
}

}  // namespace quorin::platform::input
