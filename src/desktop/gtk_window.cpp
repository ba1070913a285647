/*
 * Lets code on any thread operate one GTK window, and answers with an error once that window is
 * gone. Each operation is handed to run_on_main and tests window_ there, so the test and the GTK
 * call both happen on the thread where the destroy signal clears the pointer. The constructor
 * wraps a window built elsewhere and hooks its close and destroy signals.
 */
#include "desktop/gtk_window.h"

#include <cmath>

#include <fmt/format.h>

#include "desktop/main_thread.h"

namespace quorin::desktop {

GtkAppWindow::GtkAppWindow(const WindowConfig& config, GtkWindow* window, WebKitWebView* view)
    : label_(config.label), window_(window), view_(view) {
  // TRUE stops GTK's default, which destroys the window; with no handler set, a close request
  // therefore goes through.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* me = static_cast<GtkAppWindow*>(self);
                     return me->close_handler_ && me->close_handler_() ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* me = static_cast<GtkAppWindow*>(self);
                     // Both pointers are cleared before the handler runs, so whatever it calls
                     // already finds the window gone.
                     me->window_ = nullptr;
                     me->view_ = nullptr;
                     if (me->destroyed_handler_) me->destroyed_handler_();
                   }),
                   this);
}

GtkAppWindow::~GtkAppWindow() {
  // A window that outlives this object would otherwise call back into freed memory; null means the
  // window was destroyed first.
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
}

namespace {

constexpr const char* kLoopEnded = "the event loop has ended";

}  // namespace

// Calls op only with a live window; a destroyed one gives the not-found error instead.
template <class Op>
std::expected<void, std::string> GtkAppWindow::apply(Op op) {
  return run_on_main(
      [this, op]() -> std::expected<void, std::string> {
        if (!window_) return std::unexpected(fmt::format("window `{}` not found", label_));
        op(window_);
        return {};
      },
      std::expected<void, std::string>(std::unexpected(kLoopEnded)));
}

std::expected<bool, std::string> GtkAppWindow::is_visible() {
  return run_on_main(
      [this]() -> std::expected<bool, std::string> {
        if (!window_) return std::unexpected(fmt::format("window `{}` not found", label_));
        return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
      },
      std::expected<bool, std::string>(std::unexpected(kLoopEnded)));
}

std::expected<void, std::string> GtkAppWindow::show() {
  return apply([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

std::expected<void, std::string> GtkAppWindow::hide() {
  return apply([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

std::expected<void, std::string> GtkAppWindow::set_focus() {
  // A window that does not accept focus is only raised: the window manager keeps the
  // focus where it was.
  return apply([](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
}

std::expected<void, std::string> GtkAppWindow::unminimize() {
  return apply([](GtkWindow* w) { gtk_window_deiconify(w); });
}

std::expected<void, std::string> GtkAppWindow::minimize() {
  return apply([](GtkWindow* w) { gtk_window_iconify(w); });
}

std::expected<void, std::string> GtkAppWindow::set_skip_taskbar(bool skip) {
  return apply([skip](GtkWindow* w) { gtk_window_set_skip_taskbar_hint(w, skip); });
}

// Halves round away from zero: 10.5 becomes 11 and -10.5 becomes -11.
std::expected<void, std::string> GtkAppWindow::set_position(double x, double y) {
  // GTK places windows in logical pixels; the window manager rounds to whole ones.
  return apply(
      [x, y](GtkWindow* w) { gtk_window_move(w, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))); });
}

}  // namespace quorin::desktop
