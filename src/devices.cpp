#include "devices.h"

#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/data_protection.h"
#include "common/log.h"
#include "desktop/window_config.h"
#include "platform/audio/pulse_audio_input.h"
#include "platform/audio/pulse_output_mute.h"
#include "platform/clipboard/data_control_clipboard.h"
#include "platform/clipboard/x11_clipboard.h"
#include "platform/input/portal_global_shortcuts.h"
#include "platform/input/portal_key_simulator.h"
#include "platform/input/sway_global_shortcuts.h"
#include "platform/input/virtual_keyboard_simulator.h"
#include "platform/input/x11_global_shortcuts.h"
#include "platform/input/x11_input_hook.h"
#include "platform/input/xtest_key_simulator.h"
#include "platform/session/desktop_session.h"
#include "platform/wayland/sway_windows.h"
#include "platform/wayland/wayland_connection.h"
#include "platform/x11/x11_shared_loop.h"

namespace quorin {
namespace {

constexpr const char* kTarget = "quorin_lib";

using ShortcutsResult = std::expected<std::shared_ptr<platform::input::GlobalShortcuts>, std::string>;

// The Wayland side of a session's devices: each role that the session gives to Wayland
// replaces the X11 one, on one Wayland connection of our own. A role whose device cannot be
// made stays with X11, and the record says so.
void use_wayland_devices(Devices& devices) {
  namespace session = platform::session;
  session::SessionChoice& choice = devices.session;
  if (choice.hotkey == session::HotkeySource::Portal) {
    devices.global_shortcuts = []() -> ShortcutsResult { return platform::input::create_portal_global_shortcuts(); };
  } else if (choice.hotkey == session::HotkeySource::Sway) {
    devices.global_shortcuts = []() -> ShortcutsResult { return platform::input::create_sway_global_shortcuts(); };
    // sway tiles and focuses our X11 windows like any other: those that must leave the focus
    // where it is float and stay off it when they map.
    std::vector<std::string> unfocused;
    for (const auto& window : desktop::kWindows)
      if (!window.focusable) unfocused.emplace_back(window.title);
    if (auto added = platform::wayland::keep_sway_windows_floating(getpid(), std::move(unfocused)); !added)
      logging::warn(kTarget, "[桌面会话] 无法为 sway 设置窗口规则: " + added.error());
  }
  if (choice.keys == session::KeyInjector::Portal)
    devices.key_simulator = platform::input::portal_key_simulator_factory();
  const bool on_wayland =
      choice.clipboard == session::ClipboardOwner::DataControl || choice.keys == session::KeyInjector::VirtualKeyboard;
  if (!on_wayland) return;
  auto connection = platform::wayland::WaylandConnection::open();
  if (!connection) {
    logging::warn(kTarget, "[桌面会话] 无法连接 Wayland 显示, 剪贴板与按键使用 X11: " + connection.error());
    if (choice.clipboard == session::ClipboardOwner::DataControl) choice.clipboard = session::ClipboardOwner::X11;
    if (choice.keys == session::KeyInjector::VirtualKeyboard) choice.keys = session::KeyInjector::XTest;
    return;
  }
  if (choice.clipboard == session::ClipboardOwner::DataControl) {
    // Both selections: a terminal pastes PRIMARY with Shift+Insert.
    using platform::clipboard::DataControlClipboard, platform::clipboard::DataControlSelection;
    auto clipboard = DataControlClipboard::create(*connection);
    auto primary = DataControlClipboard::create(*connection, DataControlSelection::Primary);
    if (clipboard && primary) {
      devices.clipboard = std::move(*clipboard);
      devices.primary_selection = std::move(*primary);
    } else {
      logging::warn(kTarget, "[桌面会话] Wayland 剪贴板不可用, 使用 X11: " + (clipboard ? primary : clipboard).error());
      choice.clipboard = session::ClipboardOwner::X11;
    }
  }
  if (choice.keys == session::KeyInjector::VirtualKeyboard) {
    devices.key_simulator = [connection = *connection] {
      return platform::input::create_virtual_keyboard_simulator(connection);
    };
  }
}

}  // namespace

Devices system_devices() {
  // The clipboards, the shortcuts and the input hook share one connection and one thread.
  platform::x11::X11SharedLoop& loop = platform::x11::system_x11_loop();
  platform::session::SessionChoice session = platform::session::choose_facilities(platform::session::probe_session());
  // In a Wayland session the compositor hands our X11 clipboard to its Wayland windows once it
  // has taken the new content: the paste keys must not overtake it.
  using platform::clipboard::X11Clipboard;
  const auto write_ends = session.wayland ? X11Clipboard::WriteEnds::UntilAsked : X11Clipboard::WriteEnds::AtOnce;
  Devices devices{
      .microphone = std::make_shared<platform::audio::PulseAudioHost>(),
      .output_mute = std::make_shared<platform::audio::PulseOutputMute>(),
      .clipboard = std::make_shared<X11Clipboard>(loop, "CLIPBOARD", write_ends),
      .primary_selection = std::make_shared<X11Clipboard>(loop, "PRIMARY"),
      .key_simulator = [] { return platform::input::create_xtest_key_simulator(); },
      .global_shortcuts = [&loop]() -> ShortcutsResult { return platform::input::create_x11_global_shortcuts(loop); },
      .input_hook =
          [&loop](platform::input::InputHandler handler, std::set<platform::input::GrabbedInput> grabs) {
            return platform::input::create_x11_input_hook(std::move(handler), std::move(grabs), loop);
          },
      .session = session,
      .key_store = data_protection::secret_service(),
  };
  if (devices.session.wayland) use_wayland_devices(devices);
  return devices;
}

}  // namespace quorin
