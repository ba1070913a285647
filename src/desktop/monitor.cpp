/*
 * Looks up one monitor through GDK and reports its size in physical pixels together with its
 * scale.
 */
#include "desktop/monitor.h"

#include <gtk/gtk.h>

namespace quorin::desktop {

std::optional<MonitorInfo> primary_monitor_info() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK's geometry is in logical pixels: 1280x720 at scale 2 is reported as 2560x1440 with scale
  // 2.0.
  return MonitorInfo{static_cast<uint32_t>(geometry.width * scale), static_cast<uint32_t>(geometry.height * scale),
                     static_cast<double>(scale)};
}

}  // namespace quorin::desktop
