// The windows: their creation, their transparency, and the outline a window is cut to where the
// screen cannot show transparency.
#include <algorithm>

#include "desktop/desktop_impl.h"
#include "desktop/input_method_context.h"
#include "desktop/permissions.h"
#include "desktop/window_outline.h"

namespace quorin::desktop {
namespace {

cairo_region_t* outline_region(Size size, const WindowOutline& outline) {
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : outline_pixels(size, outline)) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  return region;
}

GdkWMFunction window_functions(const WindowConfig& c) {
  int f = GDK_FUNC_MOVE;
  if (c.resizable) f |= GDK_FUNC_RESIZE;
  if (c.maximizable) f |= GDK_FUNC_MAXIMIZE;
  if (c.minimizable) f |= GDK_FUNC_MINIMIZE;
  if (c.closable) f |= GDK_FUNC_CLOSE;
  return static_cast<GdkWMFunction>(f);
}

// A resizable window starts no larger than the primary monitor's work area (what panels leave
// free), and no smaller than its minimum.
Size fit_work_area(const WindowConfig& config) {
  Size size = config.size;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return size;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width > 0) size.width = std::min(size.width, area.width);
  if (area.height > 0) size.height = std::min(size.height, area.height);
  if (config.min_size) {
    size.width = std::max(size.width, config.min_size->width);
    size.height = std::max(size.height, config.min_size->height);
  }
  return size;
}

// The size limits of the window manager's hints; a fixed-size window has its one size. The
// minimum goes down to a smaller size that the window manager `given` the window.
void set_size_limits(GtkWindow* window, const WindowConfig& config, std::optional<Size> given = {}) {
  GdkGeometry hints{};
  int hint_mask = 0;
  if (config.min_size) {
    hints.min_width = given ? std::min(config.min_size->width, given->width) : config.min_size->width;
    hints.min_height = given ? std::min(config.min_size->height, given->height) : config.min_size->height;
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_size) {
    hints.max_width = config.max_size->width;
    hints.max_height = config.max_size->height;
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  if (!config.resizable) {
    hints.min_width = hints.max_width = config.size.width;
    hints.min_height = hints.max_height = config.size.height;
    hint_mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  }
  if (hint_mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
}

// A toplevel with the window's title, icon, size and its limits, position and focus behaviour.
GtkWindow* new_toplevel(const WindowConfig& config, GdkPixbuf* icon) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_icon(window, icon);
  const Size size = config.resizable ? fit_work_area(config) : config.size;
  gtk_window_set_default_size(window, size.width, size.height);
  set_size_limits(window, config);
  // A tiling window manager gives a window the tile, smaller than its minimum when the screen is
  // small. GTK would ask again and again for the minimum and hold back every frame until it got
  // it, which a tile never gives: the window takes the size it was given and keeps drawing.
  if (config.resizable && config.min_size)
    g_signal_connect(
        window, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* event, gpointer data) -> gboolean {
          set_size_limits(GTK_WINDOW(w), *static_cast<const WindowConfig*>(data), Size{event->width, event->height});
          return FALSE;
        }),
        const_cast<WindowConfig*>(&config));
  gtk_window_set_resizable(window, config.resizable);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.position) gtk_window_move(window, config.position->x, config.position->y);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focusable);
  return window;
}

}  // namespace

std::expected<void, std::string> Desktop::Impl::start_dragging(const std::string& label) {
  View* v = find_view(label);
  if (!v) return std::unexpected(fmt::format("window `{}` not found", label));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(v->window->gtk_window()));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return std::unexpected("no pointer device");
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(v->window->gtk_window(), 1, x, y, gtk_get_current_event_time());
  return {};
}

void Desktop::Impl::use_alpha_visual(GtkWindow* window, View* view) {
  // The visual cannot change once the window exists, and a compositor may come or go
  // later: every window gets the alpha channel, and show_transparency() decides what the
  // screen shows. Where it cannot show transparency the window puts white behind what the
  // page drew (the web view copies its pixels, alpha included), as a window without an alpha
  // channel would.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)))) {
    gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    view->rgba = true;
    g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                             if (!static_cast<View*>(data)->transparent) {
                               cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
                               cairo_set_source_rgb(cr, 1, 1, 1);
                               cairo_paint(cr);
                             }
                             return FALSE;
                           }),
                           view);
  }
}

void Desktop::Impl::create_window(const WindowConfig& config) {
  auto view = std::make_unique<View>();
  view->owner = this;
  view->config = &config;

  GtkWindow* window = new_toplevel(config, icon);

  use_alpha_visual(window, view.get());
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     gdk_window_set_functions(gtk_widget_get_window(w),
                                              window_functions(*static_cast<const WindowConfig*>(data)));
                   }),
                   const_cast<WindowConfig*>(&config));

  WebKitWebView* web_view = create_web_view(view.get());
  // The page's background stays clear: a web view does not repaint what it drew on an
  // opaque background when that background becomes clear.
  if (view->rgba) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view, &clear);
  }
  // A fixed-size window takes its size from its content.
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(web_view), config.size.width, config.size.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
  gtk_widget_show(GTK_WIDGET(web_view));
  // The page draws without hardware acceleration: an input method must not give the view a
  // native window of its own (see input_method_context.h).
  use_toplevel_input_method(web_view, window);

  view->window = std::make_shared<GtkAppWindow>(config, window, web_view);
  show_transparency(view.get());
  if (config.outline)
    g_signal_connect(window, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* allocation, gpointer data) {
                       auto* v = static_cast<View*>(data);
                       if (!v->transparent) cut_to_outline(v, {allocation->width, allocation->height});
                     }),
                     view.get());
  const std::string label(config.label);
  view->window->on_destroyed([this, label] { app.remove_window(label); });
  app.add_window(view->window);
  webkit_web_view_load_uri(web_view, (std::string(kAppOrigin) + "/").c_str());
  // In a Wayland session the window manager of XWayland (sway's at least) gives the focus
  // to every window it manages when it maps, whatever the window says it accepts: a window
  // that must never take the focus and that no one resizes (the recording capsule) is left
  // unmanaged there, a notification that the compositor neither focuses nor tiles.
  const bool unmanaged = app.devices().session.wayland && !config.focusable && !config.resizable;
  if (unmanaged) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  // Every window exists on the display from the start, hidden ones unmapped.
  gtk_widget_realize(GTK_WIDGET(window));
  if (unmanaged) gdk_window_set_override_redirect(gtk_widget_get_window(GTK_WIDGET(window)), TRUE);
  if (config.visible) gtk_widget_show(GTK_WIDGET(window));
  views.push_back(std::move(view));
}

// A composited screen shows the page's transparent parts, so the page draws the window's
// shape. Elsewhere they would show as an opaque box: the window paints white under the page
// and is cut to the outline the page draws.
void Desktop::Impl::show_transparency(View* v) {
  GtkWidget* window = GTK_WIDGET(v->window->gtk_window());
  if (!window) return;
  v->transparent = v->rgba && gdk_screen_is_composited(gtk_widget_get_screen(window));
  gtk_widget_queue_draw(window);
  if (v->transparent) {
    gtk_widget_shape_combine_region(window, nullptr);
    return;
  }
  // Before the window has been given a size it has its configured one.
  Size size{gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window)};
  if (!gtk_widget_get_realized(window)) size = v->config->size;
  cut_to_outline(v, size);
}

void Desktop::Impl::cut_to_outline(View* v, Size size) {
  GtkWidget* window = GTK_WIDGET(v->window->gtk_window());
  if (!window || !v->config->outline) return;
  cairo_region_t* region = outline_region(size, *v->config->outline);
  gtk_widget_shape_combine_region(window, region);
  cairo_region_destroy(region);
}

// A compositor can start or stop while the program runs.
void Desktop::Impl::watch_compositing() {
  screen = gdk_screen_get_default();
  composited_handler = g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                          for (auto& v : static_cast<Impl*>(self)->views) show_transparency(v.get());
                                        }),
                                        this);
}

}  // namespace quorin::desktop
