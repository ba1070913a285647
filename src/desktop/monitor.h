#pragma once

#include <optional>

#include "core/app_handle.h"

namespace quorin::desktop {

// The primary monitor of the default display: GDK's primary one, else its first (Xvfb and
// some window managers mark none). Its physical size is the logical geometry times the
// scale factor. None without a display or a monitor. Event-loop thread only.
std::optional<MonitorInfo> primary_monitor_info();

}  // namespace quorin::desktop
