// Build-time tool: writes the application's icon for the desktop's icon theme, drawn by the
// same code as the window icon.
//   render_app_icon <output .svg> <output .png> <png size>
#include <cairo-svg.h>
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/app_icon_drawing.h"

namespace {

// Reports a surface that failed and tells whether it did.
bool failed(cairo_surface_t* surface, const char* path) {
  const cairo_status_t status = cairo_surface_status(surface);
  if (status == CAIRO_STATUS_SUCCESS) return false;
  std::fprintf(stderr, "render_app_icon: %s: %s\n", path, cairo_status_to_string(status));
  return true;
}

bool write_svg(const char* path) {
  // hicolor's nominal size of a scalable icon; the theme scales it as needed.
  constexpr double kSize = 128;
  cairo_surface_t* surface = cairo_svg_surface_create(path, kSize, kSize);
  cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PX);
  cairo_t* cr = cairo_create(surface);
  quorin::desktop::draw_app_icon(cr, kSize);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const bool ok = !failed(surface, path);
  cairo_surface_destroy(surface);
  return ok;
}

bool write_png(const char* path, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  quorin::desktop::draw_app_icon(cr, size);
  cairo_destroy(cr);
  bool ok = !failed(surface, path);
  if (ok) {
    const cairo_status_t status = cairo_surface_write_to_png(surface, path);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "render_app_icon: %s: %s\n", path, cairo_status_to_string(status));
      ok = false;
    }
  }
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_app_icon <output .svg> <output .png> <png size>\n");
    return 2;
  }
  const int size = std::atoi(argv[3]);
  if (size <= 0) {
    std::fprintf(stderr, "render_app_icon: not a size: %s\n", argv[3]);
    return 2;
  }
  return write_svg(argv[1]) && write_png(argv[2], size) ? 0 : 1;
}
