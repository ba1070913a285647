#include "platform/input/x11_input_hook.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <fmt/format.h>

#include "common/log.h"
#include "platform/input/keyboard_grabs.h"
#include "platform/x11/x11_error_trap.h"
#include "platform/x11/x11_event_loop.h"

namespace quorin::platform::input {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::input::input_hook";

std::optional<unsigned> button_of(GrabbedInput input) {
  switch (input) {
    case GrabbedInput::MiddleButton: return 2;
    case GrabbedInput::SideButton1: return 8;
    case GrabbedInput::SideButton2: return 9;
    case GrabbedInput::LeftAlt: return std::nullopt;
  }
  return std::nullopt;
}

const char* input_name(GrabbedInput input) {
  switch (input) {
    case GrabbedInput::LeftAlt: return "左 Alt 键";
    case GrabbedInput::MiddleButton: return "鼠标中键";
    case GrabbedInput::SideButton1: return "鼠标侧键 1";
    case GrabbedInput::SideButton2: return "鼠标侧键 2";
  }
  return "";
}

bool is_wheel(unsigned button) { return button >= 4 && button <= 7; }

class X11InputHook : public InputHook {
 public:
  X11InputHook(InputHandler handler, std::set<GrabbedInput> grabs)
      : handler_(std::move(handler)), wanted_(std::move(grabs)) {}

  // The selections and grabs go with the hook; the connection stays with the loop's other clients.
  ~X11InputHook() override {
    if (loop_) {
      (void)loop_->submit([this]() -> std::expected<void, std::string> {
        release("stopped");
        return {};
      });
    }
    keyboard_grabs().set_held(this, false);
  }

  std::expected<void, std::string> start(x11::X11SharedLoop& shared) {
    auto loop = shared.get();
    if (!loop) return std::unexpected(loop.error());
    loop_ = std::move(*loop);
    return loop_->submit([this] { return open(); });
  }

  void set_grabs(std::set<GrabbedInput> inputs) override {
    loop_->post([this, inputs = std::move(inputs)] {
      if (!attached_) return;
      wanted_ = inputs;
      apply_grabs();
    });
  }

  std::string wait_ended() override {
    std::unique_lock lock(end_mutex_);
    end_cv_.wait(lock, [this] { return end_reason_.has_value(); });
    return *end_reason_;
  }

  // The destructor waits for this work, so it runs while the hook is there.
  void stop() override {
    loop_->post([this] { release("stopped"); });
  }

 private:
  std::expected<void, std::string> open() {
    Display* d = loop_->display();
    display_ = d;
    int event, error;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) {
      return std::unexpected(std::string("X 服务器没有 XInput 扩展"));
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
      return std::unexpected(fmt::format("X 服务器的 XInput 版本 {}.{} 低于 2.2", major, minor));
    }
    x11::trap_x11_errors(d, {BadAccess, BadValue});

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    select_raw_events(bits);
    alt_keycode_ = XKeysymToKeycode(d, XK_Alt_L);
    client_ = loop_->attach(
        {[this](XEvent& e) { handle(e); }, [this] { end(loop_->lost() ? x11::kX11ConnectionLost : "stopped"); }});
    attached_ = true;
    apply_grabs();
    return {};
  }

  // Each physical device's own events: the master devices only repeat them.
  void select_raw_events(unsigned char (&bits)[XIMaskLen(XI_LASTEVENT)]) {
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
  }

  // Takes back everything the hook asked of the server, as closing a connection of its own did.
  void release(const std::string& why) {
    if (!attached_) return;
    for (GrabbedInput input : applied_) ungrab(input);
    if (holding_key_ != 0) XUngrabKeyboard(display_, CurrentTime);
    if (std::any_of(applied_.begin(), applied_.end(), [](GrabbedInput i) { return button_of(i).has_value(); }))
      XUngrabPointer(display_, CurrentTime);
    applied_.clear();
    unsigned char none[XIMaskLen(XI_LASTEVENT)] = {};
    select_raw_events(none);
    XFlush(display_);
    loop_->detach(client_);
    end(why);
  }

  void end(std::string why) {
    attached_ = false;
    holding_key_ = 0;
    keyboard_grabs().set_held(this, false);
    {
      std::lock_guard lock(end_mutex_);
      if (!end_reason_) end_reason_ = std::move(why);
    }
    end_cv_.notify_all();
  }

  // While `key` (0: none) is down, its grab holds the keyboard: the loop's other clients hear no keys.
  void hold_keyboard(KeyCode key) {
    holding_key_ = key;
    loop_->hold_keyboard(client_, key != 0);
  }

  bool grabbed(GrabbedInput input) const { return applied_.contains(input); }

  bool grabbed_button(unsigned button) const {
    for (GrabbedInput input : applied_) {
      if (button_of(input) == button) return true;
    }
    return false;
  }

  bool grab(GrabbedInput input) {
    Display* d = display_;
    const Window root = DefaultRootWindow(d);
    const unsigned long first = NextRequest(d);
    if (auto button = button_of(input)) {
      XGrabButton(d, *button, AnyModifier, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeSync,
                  GrabModeAsync, None, None);
    } else {
      if (alt_keycode_ == 0) return false;
      XGrabKey(d, alt_keycode_, AnyModifier, root, False, GrabModeAsync, GrabModeSync);
    }
    XSync(d, False);
    if (x11::take_x11_errors(d, first).empty()) return true;
    ungrab(input);
    return false;
  }

  void ungrab(GrabbedInput input) {
    Display* d = display_;
    if (auto button = button_of(input)) {
      XUngrabButton(d, *button, AnyModifier, DefaultRootWindow(d));
    } else if (alt_keycode_ != 0) {
      XUngrabKey(d, alt_keycode_, AnyModifier, DefaultRootWindow(d));
    }
    XSync(d, False);
  }

  void apply_grabs() {
    for (auto it = applied_.begin(); it != applied_.end();) {
      if (wanted_.contains(*it)) {
        ++it;
      } else {
        ungrab(*it);
        it = applied_.erase(it);
      }
    }
    for (GrabbedInput input : wanted_) {
      if (applied_.contains(input)) continue;
      if (grab(input)) {
        applied_.insert(input);
      } else {
        logging::warn(kTarget, fmt::format("无法独占{}：已被其他程序占用或当前键盘布局中没有此键", input_name(input)));
      }
    }
  }

  void deliver_raw(int type, const XIRawEvent& raw) {
    if (raw.deviceid != raw.sourceid) return;
    const unsigned code = static_cast<unsigned>(raw.detail);
    InputEvent event;
    switch (type) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        event.kind = type == XI_RawKeyPress ? InputEvent::Kind::KeyDown : InputEvent::Kind::KeyUp;
        event.left_alt = code == alt_keycode_;
        // A grabbed key is handled when its own event arrives through the grab.
        if (event.left_alt && grabbed(GrabbedInput::LeftAlt)) return;
        break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        event.kind = type == XI_RawButtonPress ? InputEvent::Kind::ButtonDown : InputEvent::Kind::ButtonUp;
        if (is_wheel(code) || grabbed_button(code)) return;
        break;
      default: return;
    }
    event.code = code;
    decide(event);
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case GenericEvent:
        if (event.xcookie.extension == xi_opcode_ && event.xcookie.data)
          deliver_raw(event.xcookie.evtype, *static_cast<XIRawEvent*>(event.xcookie.data));
        break;
      case KeyPress:
      case KeyRelease: {
        // The grab of a swallowed press ends with the release of its key, whatever became of
        // the grab or the keymap meanwhile.
        if (event.type == KeyRelease && event.xkey.keycode == holding_key_) hold_keyboard(0);
        // Other keys reach us only while our grab holds the keyboard: they stay here.
        if (event.xkey.keycode != alt_keycode_ || !grabbed(GrabbedInput::LeftAlt)) break;
        const bool press = event.type == KeyPress;
        // The grab holds the whole keyboard while left Alt is down.
        keyboard_grabs().set_held(this, press);
        const InputVerdict verdict =
            decide({press ? InputEvent::Kind::KeyDown : InputEvent::Kind::KeyUp, event.xkey.keycode, true, true});
        // A frozen keyboard waits for this answer; one that is not frozen ignores it.
        if (press)
          XAllowEvents(display_, verdict == InputVerdict::Swallow ? AsyncKeyboard : ReplayKeyboard, CurrentTime);
        // A swallowed press keeps the keyboard with the grab until the key is released.
        if (press && verdict == InputVerdict::Swallow) hold_keyboard(event.xkey.keycode);
        break;
      }
      case ButtonPress:
      case ButtonRelease: {
        if (!grabbed_button(event.xbutton.button)) break;
        const bool press = event.type == ButtonPress;
        const InputVerdict verdict = decide(
            {press ? InputEvent::Kind::ButtonDown : InputEvent::Kind::ButtonUp, event.xbutton.button, false, true});
        if (press) XAllowEvents(display_, verdict == InputVerdict::Swallow ? AsyncPointer : ReplayPointer, CurrentTime);
        break;
      }
      case MappingNotify:
        if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) {
          const bool had_alt = applied_.erase(GrabbedInput::LeftAlt) > 0;
          if (had_alt) ungrab(GrabbedInput::LeftAlt);
          alt_keycode_ = XKeysymToKeycode(display_, XK_Alt_L);
          apply_grabs();
        }
        break;
      default: break;
    }
  }

  // The handler's verdict; a handler that throws lets the event pass, so a frozen device is
  // always released.
  InputVerdict decide(const InputEvent& event) {
    try {
      return handler_(event);
    } catch (const std::exception& e) {
      logging::error(kTarget, fmt::format("处理输入事件失败: {}", e.what()));
      return InputVerdict::Pass;
    }
  }

  InputHandler handler_;
  std::set<GrabbedInput> wanted_;   // on the loop's thread
  std::set<GrabbedInput> applied_;  // on the loop's thread
  std::shared_ptr<x11::X11EventLoop> loop_;
  x11::X11EventLoop::ClientId client_ = 0;
  bool attached_ = false;    // on the loop's thread
  KeyCode holding_key_ = 0;  // on the loop's thread
  Display* display_ = nullptr;
  int xi_opcode_ = 0;
  KeyCode alt_keycode_ = 0;

  std::mutex end_mutex_;
  std::condition_variable end_cv_;
  std::optional<std::string> end_reason_;
};

}  // namespace

std::expected<std::unique_ptr<InputHook>, std::string> create_x11_input_hook(InputHandler handler,
                                                                             std::set<GrabbedInput> grabs,
                                                                             x11::X11SharedLoop& loop) {
  auto hook = std::make_unique<X11InputHook>(std::move(handler), std::move(grabs));
  if (auto started = hook->start(loop); !started) return std::unexpected(started.error());
  return hook;
}

}  // namespace quorin::platform::input
