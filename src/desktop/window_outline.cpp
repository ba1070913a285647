#include "desktop/window_outline.h"

#include <algorithm>
#include <cmath>

namespace quorin::desktop {

std::vector<PixelRect> outline_pixels(Size size, const WindowOutline& outline) {
  std::vector<PixelRect> rects;
  const int width = size.width - 2 * outline.inset_x;
  const int height = size.height - 2 * outline.inset_y;
  if (width <= 0 || height <= 0) return rects;
  const double radius = std::clamp(static_cast<double>(outline.corner_radius), 0.0, std::min(width, height) / 2.0);
  for (int row = 0; row < height; ++row) {
    const double centre = row + 0.5;
    // How far into the band of the top or bottom corners the row's centre lies.
    const double into_corner = std::max({radius - centre, centre - (height - radius), 0.0});
    const double arc = radius - std::sqrt(radius * radius - into_corner * into_corner);
    // The first column whose centre is on or inside the arc.
    const int skip = static_cast<int>(std::ceil(arc - 0.5));
    const PixelRect rect{outline.inset_x + skip, outline.inset_y + row, width - 2 * skip, 1};
    if (rect.width <= 0) continue;
    PixelRect* last = rects.empty() ? nullptr : &rects.back();
    if (last && last->x == rect.x && last->width == rect.width && last->y + last->height == rect.y)
      ++last->height;
    else
      rects.push_back(rect);
  }
  return rects;
}

}  // namespace quorin::desktop
