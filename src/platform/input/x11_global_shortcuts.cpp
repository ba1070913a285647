/*
 * Turns key chords into passive grabs on the X root window and calls their handlers on press and
 * release. `register_chord` maps a key name to a keysym and a keycode, grabs it once for each lock
 * state and records it in `keys_`, where `handle` looks up incoming key events. Work on the
 * connection is submitted to the shared loop's thread, so `start` must succeed before chords are
 * registered. A keymap change makes `regrab` move the recorded chords, and the destructor takes
 * the grabs back.
 */
#include "platform/input/x11_global_shortcuts.h"

#include <map>
#include <set>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>

#include "common/log.h"
#include "platform/input/grabbed_keys.h"
#include "platform/input/keyboard_grabs.h"
#include "platform/x11/x11_error_trap.h"
#include "platform/x11/x11_event_loop.h"

namespace quorin::platform::input {

std::optional<std::string> keysym_name_of(const std::string& key) {
  // Built once, at the first call. The letters keep their offset: for KeyC, 'C' - 'A' is 2 and 'a'
  // + 2 is 'c'.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (char c = 'A'; c <= 'Z'; ++c) t[fmt::format("Key{}", c)] = std::string(1, static_cast<char>(c - 'A' + 'a'));
    for (char c = '0'; c <= '9'; ++c) {
      t[fmt::format("Digit{}", c)] = std::string(1, c);
      t[fmt::format("Numpad{}", c)] = fmt::format("KP_{}", c);
    }
    for (int n = 1; n <= 24; ++n) t[fmt::format("F{}", n)] = fmt::format("F{}", n);
    // MediaPlay and MediaPlayPause share one keysym, so with equal modifiers the second to be
    // registered meets the same-key check in `register_chord`.
    const std::pair<const char*, const char*> named[] = {
        {"Backquote", "grave"},
        {"Backslash", "backslash"},
        {"BracketLeft", "bracketleft"},
        {"BracketRight", "bracketright"},
        {"Comma", "comma"},
        {"Equal", "equal"},
        {"Minus", "minus"},
        {"Period", "period"},
        {"Quote", "apostrophe"},
        {"Semicolon", "semicolon"},
        {"Slash", "slash"},
        {"ArrowUp", "Up"},
        {"ArrowDown", "Down"},
        {"ArrowLeft", "Left"},
        {"ArrowRight", "Right"},
        {"Escape", "Escape"},
        {"Pause", "Pause"},
        {"NumpadAdd", "KP_Add"},
        {"NumpadDecimal", "KP_Decimal"},
        {"NumpadDivide", "KP_Divide"},
        {"NumpadEnter", "KP_Enter"},
        {"NumpadEqual", "KP_Equal"},
        {"NumpadMultiply", "KP_Multiply"},
        {"NumpadSubtract", "KP_Subtract"},
        {"AudioVolumeDown", "XF86AudioLowerVolume"},
        {"AudioVolumeUp", "XF86AudioRaiseVolume"},
        {"AudioVolumeMute", "XF86AudioMute"},
        {"MediaTrackPrevious", "XF86AudioPrev"},
        {"MediaTrackNext", "XF86AudioNext"},
        {"MediaPlay", "XF86AudioPlay"},
        {"MediaPause", "XF86AudioPause"},
        {"MediaPlayPause", "XF86AudioPlay"},
        {"MediaStop", "XF86AudioStop"},
        {"Backspace", "BackSpace"},
        {"CapsLock", "Caps_Lock"},
        {"Delete", "Delete"},
        {"End", "End"},
        {"Enter", "Return"},
        {"Home", "Home"},
        {"Insert", "Insert"},
        {"NumLock", "Num_Lock"},
        {"PageDown", "Next"},
        {"PageUp", "Prior"},
        {"PrintScreen", "Print"},
        {"ScrollLock", "Scroll_Lock"},
        {"Space", "space"},
        {"Tab", "Tab"},
    };
    for (const auto& [code, sym] : named) t[code] = sym;
    return t;
  }();
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

namespace {

constexpr const char* kTarget = "quorin_lib::platform::input::global_shortcuts";
// Strips the lock and button bits from an event's state: 0x16 (Caps Lock, Control, Mod2) & 0x4D
// leaves 0x04, Control alone.
constexpr unsigned kChordModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned modifier_mask(const KeyChord& chord) {
  return (chord.shift ? ShiftMask : 0) | (chord.control ? ControlMask : 0) | (chord.alt ? Mod1Mask : 0) |
         (chord.super ? Mod4Mask : 0);
}

class X11GlobalShortcuts : public GlobalShortcuts {
 public:
  std::expected<void, std::string> start(x11::X11SharedLoop& shared) {
    auto loop = shared.get();
    if (!loop) return std::unexpected(loop.error());
    loop_ = std::move(*loop);
    return loop_->submit([this]() -> std::expected<void, std::string> {
      display_ = loop_->display();
      // Comes before any grab: a refused XGrabKey is reported as an asynchronous error, and Xlib's
      // default handler ends the process.
      x11::trap_x11_errors(display_, {BadAccess, BadValue});
      lock_masks_ = lock_variants(display_);
      client_ = loop_->attach({[this](XEvent& event) { handle(event); }, [this] { attached_ = false; }});
      attached_ = true;
      return {};
    });
  }

  // The grabs go with the facility; the connection stays with the loop's other clients.
  ~X11GlobalShortcuts() override {
    // `submit` waits, so the `this` of the lambda stays valid. Without a loop `start` failed early
    // and nothing was grabbed.
    if (loop_) {
      (void)loop_->submit([this]() -> std::expected<void, std::string> {
        if (!attached_) return {};
        for (auto& [chord, grab] : keys_.grabs()) {
          if (grab.keycode != 0) ungrab_key(grab.keycode, grab.mods);
        }
        // A key still down has made its grab active on the whole keyboard; this ends it now and
        // not at the key's release.
        if (keys_.any_down()) XUngrabKeyboard(display(), CurrentTime);
        loop_->detach(client_);
        attached_ = false;
        return {};
      });
    }
    keyboard_grabs().set_held(this, false);
  }

  std::expected<void, std::string> register_chord(const KeyChord& chord, ShortcutHandler handler) override {
    return loop_->submit([&]() -> std::expected<void, std::string> {
      if (keys_.contains(chord)) return std::unexpected(fmt::format("快捷键 {} 已注册", chord.text()));
      auto keycode = keycode_of(chord.key);
      if (!keycode) return std::unexpected(keycode.error());
      const unsigned mods = modifier_mask(chord);
      // The server refuses only other clients' grabs. A second grab from this connection would
      // silently replace the first, so an equal keycode with equal modifiers is caught here.
      if (const KeyChord* other = keys_.on_key(*keycode, mods))
        return std::unexpected(fmt::format("快捷键 {} 与已注册的 {} 是同一个按键", chord.text(), other->text()));
      if (!grab_key(*keycode, mods)) {
        return std::unexpected(chord_taken_message(chord));
      }
      keys_.add(chord, {*keycode, mods, std::move(handler)});
      return {};
    });
  }

  std::expected<void, std::string> unregister_chord(const KeyChord& chord) override {
    return loop_->submit([&]() -> std::expected<void, std::string> {
      auto it = keys_.grabs().find(chord);
      if (it == keys_.grabs().end()) return std::unexpected(fmt::format("快捷键 {} 未注册", chord.text()));
      if (it->second.keycode != 0) ungrab_key(it->second.keycode, it->second.mods);
      XSync(display(), False);
      keys_.remove(chord);
      return {};
    });
  }

 private:
  Display* display() const { return display_; }

  // The modifier states a grab also covers: none, Caps Lock, Num Lock and both.
  static std::vector<unsigned> lock_variants(Display* d) {
    unsigned num_lock = 0;
    const KeyCode num_lock_key = XKeysymToKeycode(d, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(d)) {
      // The map has eight rows of max_keypermod keycodes with 0 in unused slots, hence the test of
      // num_lock_key. With 4 keys per row, index 17 lies in row 4, so num_lock becomes 1 << 4 =
      // 16, Mod2Mask.
      for (int mod = 0; mod < 8 && num_lock_key != 0; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[mod * map->max_keypermod + k] == num_lock_key) num_lock = 1u << mod;
        }
      }
      XFreeModifiermap(map);
    }
    // With Num Lock on Mod2 this gives 0, 2, 16 and 18. Without a Num Lock modifier the duplicates
    // fold into 0 and 2.
    std::set<unsigned> masks{0, LockMask, num_lock, LockMask | num_lock};
    return {masks.begin(), masks.end()};
  }

  std::expected<KeyCode, std::string> keycode_of(const std::string& key) {
    auto name = keysym_name_of(key);
    if (!name) return std::unexpected(fmt::format("无法识别按键 {}", key));
    const KeySym sym = XStringToKeysym(name->c_str());
    // XKeysymToKeycode answers 0 for a keysym the keymap lacks. X keycodes start at 8, so 0 can
    // also mark a chord without a grab.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display(), sym);
    if (code == 0) return std::unexpected(fmt::format("当前键盘布局中没有按键 {}（{}）", key, *name));
    return code;
  }

  // Grabs every lock variant; on a refusal of any, takes back the others.
  bool grab_key(KeyCode keycode, unsigned mods) {
    Display* d = display();
    // The serial of the first grab request, which tells the errors of these grabs from earlier
    // ones.
    const unsigned long first = NextRequest(d);
    const Window root = DefaultRootWindow(d);
    for (unsigned lock : lock_masks_) XGrabKey(d, keycode, mods | lock, root, False, GrabModeAsync, GrabModeAsync);
    // XGrabKey only queues a request; after this round trip any refusal has arrived.
    XSync(d, False);
    if (x11::take_x11_errors(d, first).empty()) return true;
    ungrab_key(keycode, mods);
    XSync(d, False);
    x11::take_x11_errors(d, first);
    return false;
  }

  // Needs the `lock_masks_` the key was grabbed with, so they must not change while grabs are in
  // place.
  void ungrab_key(KeyCode keycode, unsigned mods) {
    for (unsigned lock : lock_masks_) XUngrabKey(display(), keycode, mods | lock, DefaultRootWindow(display()));
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case KeyPress:
        if (ShortcutHandler handler = keys_.press(event.xkey.keycode, event.xkey.state & kChordModifiers)) {
          // Recorded before the handler runs, so that work it starts already finds the keyboard
          // marked as held.
          hold_keyboard(true);
          handler(ShortcutState::Pressed);
        }
        break;
      case KeyRelease: {
        // Looked up by keycode without modifiers: Control may be let go before the key, and the
        // release must still be found.
        auto handlers = keys_.release(event.xkey.keycode);
        // The grab that a key press turned active ends with the release of that key.
        hold_keyboard(keys_.any_down());
        for (const auto& handler : handlers) handler(ShortcutState::Released);
        break;
      }
      case MappingNotify:
        if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) regrab();
        break;
      default: break;
    }
  }

  void hold_keyboard(bool held) {
    keyboard_grabs().set_held(this, held);
    loop_->hold_keyboard(client_, held);
  }

  // The keymap changed: the keys move to their new keycodes.
  void regrab() {
    // All old grabs go before any new one: if chord A moves to the keycode B had, ungrabbing B
    // afterwards would remove A's new grab when their modifiers match.
    for (auto& [chord, grab] : keys_.grabs()) {
      if (grab.keycode != 0) ungrab_key(grab.keycode, grab.mods);
    }
    lock_masks_ = lock_variants(display());
    for (auto& [chord, grab] : keys_.grabs()) {
      auto keycode = keycode_of(chord.key);
      // Zero until the new grab succeeds. A chord that fails stays registered without a grab and
      // is tried again at the next keymap change.
      grab.keycode = 0;
      if (!keycode) {
        logging::warn(kTarget, fmt::format("键盘布局已变化，{}", keycode.error()));
      } else if (!grab_key(*keycode, grab.mods)) {
        logging::warn(kTarget, "键盘布局已变化，" + chord_taken_message(chord));
      } else {
        grab.keycode = *keycode;
      }
    }
  }

  std::shared_ptr<x11::X11EventLoop> loop_;
  x11::X11EventLoop::ClientId client_ = 0;
  bool attached_ = false;       // on the loop's thread
  Display* display_ = nullptr;  // the loop's connection, used on its thread only
  std::vector<unsigned> lock_masks_;
  GrabbedKeys keys_;
};

}  // namespace

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> create_x11_global_shortcuts(x11::X11SharedLoop& loop) {
  // The loop's callbacks capture `this`, so the object has to stay at one address, here on the
  // heap.
  auto shortcuts = std::make_unique<X11GlobalShortcuts>();
  if (auto started = shortcuts->start(loop); !started) return std::unexpected(started.error());
  return shortcuts;
}

}  // namespace quorin::platform::input
