/*
 * Checks how outline_pixels turns a window size and an outline into pixel rectangles. Exact lists
 * pin down the rows of simple shapes, single points probed through contains cover the larger ones,
 * and insets that use up the window must give an empty list.
 */
#include "desktop/window_outline.h"

#include <utility>

#include <gtest/gtest.h>

namespace quorin::desktop {
namespace {

// Right and bottom edges are exclusive: {0, 0, 175, 223} holds x = 174 but not 175.
bool contains(const std::vector<PixelRect>& rects, int x, int y) {
  for (const auto& r : rects)
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  return false;
}

TEST(OutlinePixelsTest, RowsOfASmallRoundedRectangle) {
  // Row 0 loses the pixels whose centres lie outside the arcs; rows 1 and 2 are whole and merge.
  EXPECT_EQ(outline_pixels({6, 4}, {0, 0, 2}), (std::vector<PixelRect>{{1, 0, 4, 1}, {0, 1, 6, 2}, {1, 3, 4, 1}}));
  EXPECT_EQ(outline_pixels({175, 223}, {0, 0, 0}), (std::vector<PixelRect>{{0, 0, 175, 223}}));
}

TEST(OutlinePixelsTest, PointsInsideAndOutside) {
  struct Case {
    const char* name;
    Size size;
    WindowOutline outline;
    std::vector<std::pair<int, int>> inside;
    std::vector<std::pair<int, int>> outside;
  };
  // A pixel counts by its centre. With radius 10 the corner arc is centred on (10, 10): pixel (3,
  // 3) lies about 9.2 away and is inside, (2, 2) about 10.6 away and is outside.
  const Case cases[] = {
      {"widget panel",
       {175, 223},
       {0, 0, 10},
       {{3, 3}, {171, 3}, {3, 219}, {171, 219}, {0, 111}, {174, 111}, {87, 0}, {87, 222}, {10, 1}},
       {{0, 0}, {2, 2}, {172, 2}, {2, 220}, {174, 222}, {175, 111}, {87, 223}}},
      {"capsule: a pill inset from top and bottom",
       {110, 36},
       {0, 3, 15},
       {{0, 18}, {109, 17}, {55, 3}, {55, 32}, {15, 3}, {94, 32}},
       {{0, 0}, {55, 2}, {55, 33}, {0, 3}, {109, 32}, {2, 8}}},
      {"a radius beyond half the height makes a pill",
       {40, 20},
       {0, 0, 50},
       {{0, 10}, {39, 9}, {20, 0}, {20, 19}},
       {{0, 0}, {39, 19}, {1, 3}}},
      {"insets on all sides", {20, 20}, {4, 2, 0}, {{4, 2}, {15, 17}}, {{3, 10}, {16, 10}, {10, 1}, {10, 18}}},
  };
  for (const auto& c : cases) {
    const auto rects = outline_pixels(c.size, c.outline);
    for (auto [x, y] : c.inside) EXPECT_TRUE(contains(rects, x, y)) << c.name << " " << x << "," << y;
    for (auto [x, y] : c.outside) EXPECT_FALSE(contains(rects, x, y)) << c.name << " " << x << "," << y;
  }
}

TEST(OutlinePixelsTest, NothingWhenTheInsetsLeaveNoRoom) {
  // An inset applies to both sides: 10 - 2 * 5 leaves no column, and below 6 - 2 * 3 leaves no
  // row.
  EXPECT_TRUE(outline_pixels({10, 10}, {5, 0, 3}).empty());
  EXPECT_TRUE(outline_pixels({10, 6}, {0, 3, 0}).empty());
}

}  // namespace
}  // namespace quorin::desktop
