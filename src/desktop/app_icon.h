#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace quorin::desktop {

// The application's default window and tray icon, 32 x 32 RGBA, drawn in code so it is
// part of the executable. The caller owns the returned reference.
GdkPixbuf* create_app_icon();

}  // namespace quorin::desktop
