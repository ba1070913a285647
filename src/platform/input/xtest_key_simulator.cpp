#include "platform/input/xtest_key_simulator.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include "platform/input/x11_connection.h"

namespace quorin::platform::input {
namespace {

class XTestKeySimulator : public KeySimulator {
 public:
  XTestKeySimulator(std::unique_ptr<X11Connection> connection, KeyCode control, KeyCode v)
      : connection_(std::move(connection)), display_(connection_->display()), control_(control), v_(v) {}
  // A key left down by a failed step would stay down for the whole desktop: the server does
  // not release the keys of a client that leaves.
  ~XTestKeySimulator() override {
    for (Key key : {Key::V, Key::Control})
      if (is_down(key)) send(key, false);
  }
  XTestKeySimulator(const XTestKeySimulator&) = delete;
  XTestKeySimulator& operator=(const XTestKeySimulator&) = delete;

  std::expected<void, std::string> press(Key key) override { return send(key, true); }
  std::expected<void, std::string> release(Key key) override { return send(key, false); }
  std::expected<void, std::string> click(Key key) override {
    if (auto pressed = send(key, true); !pressed) return pressed;
    return send(key, false);
  }

 private:
  std::expected<void, std::string> send(Key key, bool pressed) {
    const KeyCode code = key == Key::Control ? control_ : v_;
    if (connection_->lost()) return std::unexpected(kX11ConnectionLost);
    if (!XTestFakeKeyEvent(display_, code, pressed ? True : False, CurrentTime))
      return std::unexpected(fmt::format("XTEST 拒绝了按键 {}", key_name(key)));
    is_down(key) = pressed;
    // Synchronous, so each step has reached the server before the caller's pause begins.
    XSync(display_, False);
    if (connection_->lost()) return std::unexpected(kX11ConnectionLost);
    return {};
  }

  bool& is_down(Key key) { return key == Key::Control ? control_down_ : v_down_; }

  std::unique_ptr<X11Connection> connection_;
  Display* display_;
  KeyCode control_;
  KeyCode v_;
  bool control_down_ = false;
  bool v_down_ = false;
};

}  // namespace

std::expected<std::unique_ptr<KeySimulator>, std::string> create_xtest_key_simulator(
    const std::optional<std::string>& display) {
  auto connection = X11Connection::open(display);
  if (!connection) return std::unexpected(connection.error());
  Display* dpy = (*connection)->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor))
    return std::unexpected("X 服务器不支持 XTEST 扩展");
  const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(dpy, XK_v);
  if (control == 0 || v == 0)
    return std::unexpected(fmt::format("当前键盘映射中没有 {} 键", control == 0 ? "Control_L" : "v"));
  return std::make_unique<XTestKeySimulator>(std::move(*connection), control, v);
}

}  // namespace quorin::platform::input
