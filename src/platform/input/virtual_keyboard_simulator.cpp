#include "platform/input/virtual_keyboard_simulator.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <virtual-keyboard-unstable-v1-client-protocol.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "common/log.h"
#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/sway_windows.h"

namespace quorin::platform::input {
namespace {

using wayland::focus_back_from_ours;
using wayland::focused_class_in_tree;
using wayland::kWaylandConnectionLost;
using wayland::SwayIpcSocket;
using wayland::WaylandConnection;

// In the order of the enumeration: a key's value is its index here.
constexpr std::array kKeys = {Key::Control, Key::Shift, Key::V, Key::Insert};
static_assert(kKeys[static_cast<size_t>(Key::Insert)] == Key::Insert);
constexpr std::array<xkb_keysym_t, kKeys.size()> kKeysyms = {XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v,
                                                             XKB_KEY_Insert};
constexpr const char* kTarget = "quorin_lib::platform::wayland::key_simulator";
// Evdev key codes are XKB key codes less this.
constexpr xkb_keycode_t kEvdevOffset = 8;

struct XkbContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct XkbStateFree {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

// The first key that gives `keysym` on its first level, or 0.
xkb_keycode_t key_of(xkb_keymap* keymap, xkb_keysym_t keysym) {
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    for (int i = 0; i < count; ++i)
      if (syms[i] == keysym) return code;
  }
  return 0;
}

// The keymap as a file the compositor maps: text with its closing NUL, in sealed memory.
std::expected<std::pair<int, std::uint32_t>, std::string> keymap_file(xkb_keymap* keymap) {
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) return std::unexpected("无法写出键盘映射");
  const size_t size = std::strlen(text) + 1;
  const int fd = memfd_create("quorin-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < size;) {
    const ssize_t n = write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  std::free(text);
  if (!written) {
    const std::string reason = std::strerror(errno);
    if (fd >= 0) close(fd);
    return std::unexpected(fmt::format("无法写出键盘映射: {}", reason));
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return std::pair{fd, static_cast<std::uint32_t>(size)};
}

std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class VirtualKeyboardSimulator : public KeySimulator {
 public:
  VirtualKeyboardSimulator(std::shared_ptr<WaylandConnection> connection,
                           std::unique_ptr<xkb_context, XkbContextFree> context,
                           std::unique_ptr<xkb_keymap, XkbKeymapFree> keymap,
                           std::unique_ptr<xkb_state, XkbStateFree> state,
                           std::array<xkb_keycode_t, kKeys.size()> codes)
      : connection_(std::move(connection)),
        context_(std::move(context)),
        keymap_(std::move(keymap)),
        state_(std::move(state)),
        codes_(codes) {}

  ~VirtualKeyboardSimulator() override {
    auto closed = connection_->run([this]() -> std::expected<void, std::string> {
      for (size_t i = kKeys.size(); i-- > 0;)
        if (down_[i]) (void)send_on_thread(i, false);
      destroy();
      wl_display_roundtrip(connection_->display());
      return {};
    });
    if (!closed) destroy();
  }
  VirtualKeyboardSimulator(const VirtualKeyboardSimulator&) = delete;
  VirtualKeyboardSimulator& operator=(const VirtualKeyboardSimulator&) = delete;

  std::expected<void, std::string> start() {
    auto file = keymap_file(keymap_.get());
    if (!file) return std::unexpected(file.error());
    auto [fd, size] = *file;
    auto started = connection_->run([&]() -> std::expected<void, std::string> {
      keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_->virtual_keyboard_manager(),
                                                                          connection_->seat());
      zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
      // A compositor that refuses virtual keyboards ends the connection with an error here.
      if (wl_display_roundtrip(connection_->display()) < 0) return std::unexpected("Wayland 合成器拒绝了虚拟键盘");
      return {};
    });
    close(fd);
    return started;
  }

  std::expected<void, std::string> press(Key key) override { return send(key, true); }
  std::expected<void, std::string> release(Key key) override { return send(key, false); }
  std::expected<void, std::string> click(Key key) override {
    if (auto pressed = send(key, true); !pressed) return pressed;
    return send(key, false);
  }

  // A Wayland client cannot see grabs of other clients; ours are X11 grabs on another
  // connection and do not hold this keyboard.
  bool keyboard_grabbed() override { return false; }
  // The state of the user's keyboard is not shown to a client without the focus.
  std::vector<unsigned> held_modifiers() override { return {}; }
  std::expected<void, std::string> lift(unsigned modifier) override {
    return std::unexpected(fmt::format("Wayland 会话中无法释放其他键盘的按键 {}", modifier));
  }
  // No Wayland protocol of an ordinary client names the window with the focus; sway tells it
  // over its IPC (SWAYSOCK). KDE and GNOME have no such channel for a program, so there the
  // answer stays none and every window gets Ctrl+V.
  //
  // It is asked right before the paste keys go out: when sway has the focus on one of our own
  // windows (a click on the widget's record button gives it the focus), the window the user
  // was in gets it back first, and its class is the answer.
  std::optional<std::string> focused_window_class() override {
    auto socket = SwayIpcSocket::connect();
    if (!socket) return std::nullopt;
    auto tree = focus_back_from_ours(**socket);
    if (!tree) {
      logging::warn(kTarget, "[文本输出] " + tree.error());
      return std::nullopt;
    }
    return focused_class_in_tree(*tree);
  }

 private:
  std::expected<void, std::string> send(Key key, bool pressed) {
    if (connection_->on_thread()) return std::unexpected("按键不能在 Wayland 连接线程上发送");
    return connection_->run([&]() -> std::expected<void, std::string> {
      if (auto sent = send_on_thread(static_cast<size_t>(key), pressed); !sent) return sent;
      // Each step has reached the compositor before the caller's pause begins.
      if (wl_display_roundtrip(connection_->display()) < 0) return std::unexpected(kWaylandConnectionLost);
      return {};
    });
  }

  std::expected<void, std::string> send_on_thread(size_t i, bool pressed) {
    if (!keyboard_) return std::unexpected(kWaylandConnectionLost);
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), codes_[i] - kEvdevOffset,
                                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    xkb_state_update_key(state_.get(), codes_[i], pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE));
    down_[i] = pressed;
    return {};
  }

  void destroy() {
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    keyboard_ = nullptr;
  }

  std::shared_ptr<WaylandConnection> connection_;
  std::unique_ptr<xkb_context, XkbContextFree> context_;
  std::unique_ptr<xkb_keymap, XkbKeymapFree> keymap_;
  std::unique_ptr<xkb_state, XkbStateFree> state_;
  std::array<xkb_keycode_t, kKeys.size()> codes_;
  std::array<bool, kKeys.size()> down_{};
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<KeySimulator>, std::string> create_virtual_keyboard_simulator(
    std::shared_ptr<WaylandConnection> connection) {
  if (!connection->seat()) return std::unexpected("Wayland 合成器没有提供输入座位 (wl_seat)");
  if (!connection->virtual_keyboard_manager())
    return std::unexpected("Wayland 合成器不支持虚拟键盘 (zwp_virtual_keyboard_manager_v1)");
  // Our own layout, not the user's: the environment's XKB_DEFAULT_* names are ignored.
  std::unique_ptr<xkb_context, XkbContextFree> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return std::unexpected("无法创建 xkbcommon 上下文");
  const xkb_rule_names names{.rules = "evdev", .model = "pc105", .layout = "us", .variant = "", .options = ""};
  std::unique_ptr<xkb_keymap, XkbKeymapFree> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return std::unexpected("无法编译 us 键盘映射 (是否安装了 xkb-data?)");
  std::unique_ptr<xkb_state, XkbStateFree> state(xkb_state_new(keymap.get()));
  if (!state) return std::unexpected("无法创建键盘状态");
  std::array<xkb_keycode_t, kKeys.size()> codes{};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    codes[i] = key_of(keymap.get(), kKeysyms[i]);
    if (codes[i] < kEvdevOffset) {
      char name[64];
      xkb_keysym_get_name(kKeysyms[i], name, sizeof name);
      return std::unexpected(fmt::format("键盘映射中没有 {} 键", name));
    }
  }
  auto simulator = std::make_unique<VirtualKeyboardSimulator>(std::move(connection), std::move(context),
                                                              std::move(keymap), std::move(state), codes);
  if (auto started = simulator->start(); !started) return std::unexpected(started.error());
  return simulator;
}

}  // namespace quorin::platform::input
