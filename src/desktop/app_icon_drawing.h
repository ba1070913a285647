#pragma once

#include <cairo.h>

namespace quorin::desktop {

// Draws the application's icon, a blue rounded square with a white microphone, as a square
// of `size` units from the origin of `cr`. The window and tray icon and the icons installed
// into the desktop's icon theme are all drawn by it, so they cannot drift apart.
void draw_app_icon(cairo_t* cr, double size);

}  // namespace quorin::desktop
