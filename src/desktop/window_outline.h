#pragma once

#include <vector>

#include "desktop/window_config.h"

namespace quorin::desktop {

// A rectangle of whole pixels in a window's coordinates.
struct PixelRect {
  int x;
  int y;
  int width;
  int height;
  bool operator==(const PixelRect&) const = default;
};

// The pixels of a window of `size` that lie inside its rounded `outline`, top to bottom; a pixel
// belongs to it when its centre does, and rows of the same extent come as one rectangle. The
// radius is at most half the outline's shorter side (a pill). Nothing when the insets leave no
// room.
std::vector<PixelRect> outline_pixels(Size size, const WindowOutline& outline);

}  // namespace quorin::desktop
