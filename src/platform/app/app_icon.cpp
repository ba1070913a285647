/*
 * Draws a small icon in memory with cairo and hands it over as a pixbuf that the caller owns and
 * must unreference.
 */
#include "platform/app/app_icon.h"

#include <cmath>

#include <cairo.h>
#include <gdk/gdk.h>

namespace quorin::platform {

GdkPixbuf* create_app_icon() {
  constexpr int kSize = 32;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);

  // A blue rounded square with a white microphone.
  const double r = 7;
  cairo_new_sub_path(cr);
  // Angles grow clockwise because y points down: this arc runs from (25, 0) to (32, 7). Cairo
  // joins successive arcs with straight lines, which form the sides.
  cairo_arc(cr, kSize - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, kSize - r, kSize - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, kSize - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, kSize);
  cairo_pattern_add_color_stop_rgb(fill, 0, 0.23, 0.51, 0.96);
  cairo_pattern_add_color_stop_rgb(fill, 1, 0.15, 0.39, 0.92);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_new_sub_path(cr);
  // Two half circles joined at x 12 and 20 make a capsule from y 6 to 20.
  cairo_arc(cr, 16, 10, 4, M_PI, 2 * M_PI);
  cairo_arc(cr, 16, 16, 4, 0, M_PI);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_line_width(cr, 2);
  cairo_arc(cr, 16, 16, 7, 0, M_PI);
  cairo_stroke(cr);
  // Starts where the arc above ends: 16 + 7 = 23.
  cairo_move_to(cr, 16, 23);
  cairo_line_to(cr, 16, 27);
  cairo_move_to(cr, 11, 27);
  cairo_line_to(cr, 21, 27);
  cairo_stroke(cr);

  cairo_destroy(cr);
  // The pixels are copied, so the surface can go afterwards.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace quorin::platform
