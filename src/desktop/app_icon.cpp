/*
 * Paints the icon into an off-screen cairo image, then copies it into a pixbuf that belongs to the
 * caller.
 */
#include "desktop/app_icon.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include "desktop/app_icon_drawing.h"

namespace quorin::desktop {

GdkPixbuf* create_app_icon() {
  constexpr int kSize = 32;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  draw_app_icon(cr, kSize);
  // Destroying the cairo context before the copy ends its use of the surface.
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace quorin::desktop
