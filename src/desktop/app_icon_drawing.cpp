/*
 * Paints the icon as vector shapes in fixed grid coordinates, which a scale set at the start fits
 * to the requested size.
 */
#include "desktop/app_icon_drawing.h"

#include <cmath>

namespace quorin::desktop {

void draw_app_icon(cairo_t* cr, double size) {
  // The shapes are laid out on a 32-unit grid, the size of the window icon.
  constexpr double kGrid = 32;
  // Paired with cairo_restore at the end, so the caller's transform, source and line width come
  // back unchanged.
  cairo_save(cr);
  // With size 64 the factor is 2, so the corner radius 7 becomes 14 units.
  cairo_scale(cr, size / kGrid, size / kGrid);

  const double r = 7;
  cairo_new_sub_path(cr);
  cairo_arc(cr, kGrid - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, kGrid - r, kGrid - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, kGrid - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, kGrid);
  cairo_pattern_add_color_stop_rgb(fill, 0, 0.23, 0.51, 0.96);
  cairo_pattern_add_color_stop_rgb(fill, 1, 0.15, 0.39, 0.92);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_new_sub_path(cr);
  // The two half circles are joined by straight sides into a capsule from y = 6 to y = 20.
  cairo_arc(cr, 16, 10, 4, M_PI, 2 * M_PI);
  cairo_arc(cr, 16, 16, 4, 0, M_PI);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_line_width(cr, 2);
  cairo_arc(cr, 16, 16, 7, 0, M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, 16, 23);
  cairo_line_to(cr, 16, 27);
  cairo_move_to(cr, 11, 27);
  cairo_line_to(cr, 21, 27);
  cairo_stroke(cr);

  cairo_restore(cr);
}

}  // namespace quorin::desktop
