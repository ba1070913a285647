#pragma once

#include <optional>

// What the session bus's desktop portal offers this program, for the choice of the keyboard
// facilities at start.
namespace quorin::platform::portal {

struct PortalSupport {
  // The `version` of org.freedesktop.portal.GlobalShortcuts, none where it is absent.
  std::optional<unsigned> global_shortcuts;
  // The `version` of org.freedesktop.portal.RemoteDesktop, none where it is absent.
  std::optional<unsigned> remote_desktop;
};

// Asks org.freedesktop.portal.Desktop (started by the bus when it is not running yet). Nothing
// is offered where there is no session bus or no portal.
PortalSupport probe_portals();

}  // namespace quorin::platform::portal
