#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/app_handle.h"
#include "desktop/window_config.h"

namespace quorin::desktop {

// A top-level GTK window holding one web view. The operations may be called from any
// thread; they run on the event-loop thread. After the window is destroyed they fail.
class GtkAppWindow : public Window {
 public:
  GtkAppWindow(const WindowConfig& config, GtkWindow* window, WebKitWebView* view);
  ~GtkAppWindow() override;

  std::string label() const override { return label_; }
  std::expected<bool, std::string> is_visible() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> set_skip_taskbar(bool skip) override;
  std::expected<void, std::string> set_position(double x, double y) override;

  // Event-loop thread only; null once the window is destroyed.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  // Called on a close request; returning true keeps the window open.
  void on_close_requested(std::function<bool()> handler) { close_handler_ = std::move(handler); }
  // Called once the window is gone.
  void on_destroyed(std::function<void()> handler) { destroyed_handler_ = std::move(handler); }

 private:
  template <class Op>
  std::expected<void, std::string> apply(Op op);

  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
  std::function<bool()> close_handler_;
  std::function<void()> destroyed_handler_;
};

}  // namespace quorin::desktop
