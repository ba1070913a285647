#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorin::desktop {

struct Size {
  int width;
  int height;
};

struct Position {
  int x;
  int y;
};

// The rounded rectangle that the page draws as a window's visible shape, `inset_x` and
// `inset_y` in from the window's edges. Where the screen is not composited the window is cut
// to it, so the page's styles must draw the same outline: the widget panel and the recording
// capsule in ui/src/views (Widget.vue, FloatingBall.vue) say so beside their radius.
struct WindowOutline {
  int inset_x;
  int inset_y;
  int corner_radius;
};

// One window of the application, fixed at build time. Sizes are logical pixels.
struct WindowConfig {
  std::string_view label;
  std::string_view title;
  Size size;
  std::optional<Position> position;
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool focusable;
  bool visible;
  bool always_on_top;
  bool skip_taskbar;
  bool center;
  bool shadow;
  // None: the window stays a rectangle where the screen shows no transparency.
  std::optional<WindowOutline> outline;
};

// Created in this order at start; every window loads the page and is frameless and
// transparent where the screen is composited.
inline constexpr std::array<WindowConfig, 4> kWindows = {{
    {"widget",
     "Quorin",
     {175, 223},
     Position{100, 100},
     Size{150, 150},
     Size{300, 400},
     /*resizable*/ true,
     /*maximizable*/ false,
     /*minimizable*/ true,
     /*closable*/ true,
     /*focusable*/ false,
     /*visible*/ true,
     /*always_on_top*/ true,
     /*skip_taskbar*/ true,
     /*center*/ false,
     /*shadow*/ true,
     WindowOutline{0, 0, 10}},
    // The minimum fits a tile of a 1280×720 output and a 1366×768 screen with a panel; below
    // the page's own layout the page scrolls inside.
    {"settings",
     "settings",
     {1100, 800},
     std::nullopt,
     Size{800, 560},
     std::nullopt,
     true,
     false,
     true,
     true,
     true,
     false,
     false,
     false,
     true,
     true,
     std::nullopt},
    {"floating_ball",
     "Recording",
     {110, 36},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     false,
     true,
     true,
     true,
     false,
     false,
     true,
     true,
     false,
     false,
     // A pill 30 px high across the window.
     WindowOutline{0, 3, 15}},
    {"onboarding",
     "欢迎使用 Quorin",
     {680, 480},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     false,
     false,
     true,
     true,
     true,
     false,
     false,
     false,
     true,
     true,
     std::nullopt},
}};

// The labels whose close button only hides the window.
inline constexpr std::array<std::string_view, 2> kHideOnCloseLabels = {"settings", "widget"};

}  // namespace quorin::desktop
