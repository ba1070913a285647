#include "platform/session/desktop_session.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/portal/portal_probe.h"
#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/wayland_connection.h"

namespace quorin::platform::session {

namespace {
constexpr const char* kDataControl = "zwlr_data_control_manager_v1";
constexpr const char* kVirtualKeyboard = "zwp_virtual_keyboard_manager_v1";
constexpr const char* kSeat = "wl_seat";
constexpr const char* kTarget = "quorin_lib::platform::session";

// Whether sway answers on its IPC socket (SWAYSOCK): a version request.
bool sway_answers() {
  auto socket = wayland::SwayIpcSocket::connect();
  return socket && (*socket)->request(wayland::kSwayGetVersion, "", std::chrono::milliseconds(1000)).has_value();
}
}  // namespace

const char* name_of(HotkeySource source) {
  switch (source) {
    case HotkeySource::Portal: return "portal";
    case HotkeySource::Sway: return "sway";
    case HotkeySource::X11: break;
  }
  return "x11";
}

const char* name_of(ClipboardOwner owner) { return owner == ClipboardOwner::DataControl ? "data-control" : "x11"; }

const char* name_of(KeyInjector injector) {
  switch (injector) {
    case KeyInjector::VirtualKeyboard: return "virtual-keyboard";
    case KeyInjector::Portal: return "portal";
    case KeyInjector::XTest: break;
  }
  return "xtest";
}

std::string SessionChoice::describe() const {
  return fmt::format("{}: hotkey={}, clipboard={}, keys={}", wayland ? "wayland" : "x11", name_of(hotkey),
                     name_of(clipboard), name_of(keys));
}

SessionChoice choose_facilities(const SessionOffer& offer) {
  SessionChoice choice;
  if (!offer.wayland) return choice;
  choice.wayland = true;
  const bool seat = offer.globals.contains(kSeat);
  // sway's bindings and the portal's shortcuts both deliver releases as well as presses.
  // Where sway answers, it is the compositor and its bindings work; a GlobalShortcuts portal
  // there may be another desktop's backend that the portal picked for want of one of sway's
  // (xdg-desktop-portal 1.16 falls back to any installed backend), and it refuses outside
  // that desktop.
  if (offer.sway_ipc) {
    choice.hotkey = HotkeySource::Sway;
  } else if (offer.portal_global_shortcuts) {
    choice.hotkey = HotkeySource::Portal;
  }
  if (seat && offer.globals.contains(kDataControl)) choice.clipboard = ClipboardOwner::DataControl;
  // A virtual keyboard needs no consent; the portal may ask the user once per run.
  if (seat && offer.globals.contains(kVirtualKeyboard)) {
    choice.keys = KeyInjector::VirtualKeyboard;
  } else if (offer.portal_remote_desktop) {
    choice.keys = KeyInjector::Portal;
  }
  return choice;
}

SessionOffer probe_session() {
  SessionOffer offer;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display == nullptr || *display == '\0') return offer;
  auto globals = wayland::probe_wayland_globals();
  if (!globals) {
    logging::warn(
        kTarget, fmt::format("[桌面会话] Wayland 显示 \"{}\" 无法使用, 按 X11 会话处理: {}", display, globals.error()));
    return offer;
  }
  offer.wayland = true;
  for (const auto& [name, version] : *globals) {
    if (name == kSeat || name == kDataControl || name == kVirtualKeyboard) offer.globals.insert(name);
  }
  if (const char* sway = std::getenv("SWAYSOCK"); sway != nullptr && *sway != '\0') {
    offer.sway_ipc = sway_answers();
  }
  const portal::PortalSupport portals = portal::probe_portals();
  offer.portal_global_shortcuts = portals.global_shortcuts;
  offer.portal_remote_desktop = portals.remote_desktop;
  return offer;
}

}  // namespace quorin::platform::session
