#include "platform/portal/portal_probe.h"

#include "platform/portal/portal_bus.h"

namespace quorin::platform::portal {
namespace {

constexpr int kProbeTimeoutMs = 10'000;

// The interface's version; none where it is absent. `answered` turns false when the portal
// let the call time out, so that a portal that hangs is asked once, not once per interface.
std::optional<unsigned> version_of(GDBusConnection* connection, const char* interface, bool& answered) {
  if (!answered) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &error);
  if (!reply) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) answered = false;
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<unsigned> version;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return version;
}

}  // namespace

PortalSupport probe_portals() {
  auto connection = open_session_connection();
  if (!connection) return {};
  bool answered = true;
  PortalSupport support;
  support.global_shortcuts = version_of(*connection, "org.freedesktop.portal.GlobalShortcuts", answered);
  support.remote_desktop = version_of(*connection, "org.freedesktop.portal.RemoteDesktop", answered);
  g_dbus_connection_close_sync(*connection, nullptr, nullptr);
  g_object_unref(*connection);
  return support;
}

}  // namespace quorin::platform::portal
