#pragma once

// Private to the desktop_*.cpp files: the one object behind Desktop, its members split across
// sibling files by concern (desktop.cpp: life cycle and events; desktop_web_context.cpp: the web
// context, the web views, page messages and navigation; desktop_dialogs.cpp; desktop_drops.cpp;
// desktop_windows.cpp: creation, transparency and outline; desktop_clipboard.cpp). Everything
// here runs on the event-loop thread.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/bridge.h"
#include "desktop/desktop.h"
#include "desktop/gtk_window.h"
#include "desktop/plugin_commands.h"
#include "desktop/window_config.h"

namespace quorin::desktop {

struct Desktop::Impl : PluginHost {
  struct View {
    Impl* owner;
    const WindowConfig* config;
    std::shared_ptr<GtkAppWindow> window;
    std::vector<std::string> drag_uris;
    bool drop_pending = false;
    // When its web process ended unasked lately, for the limit on loading the page again.
    std::deque<std::chrono::steady_clock::time_point> process_ends;
    // Whether the window has a visual with an alpha channel, and whether the screen shows it.
    bool rgba = false;
    bool transparent = false;
  };

  Application& app;
  DesktopOptions options;
  WebKitWebContext* context = nullptr;
  GdkPixbuf* icon = nullptr;
  // While the windows are created: the view the later ones are related to (owned by its window).
  WebKitWebView* first_web_view = nullptr;
  std::vector<std::unique_ptr<View>> views;
  Bridge bridge;
  GdkScreen* screen = nullptr;
  gulong composited_handler = 0;

  Impl(Application& a, DesktopOptions o);
  ~Impl() override;

  // --- life cycle and events (desktop.cpp) ---
  View* find_view(const std::string& label);
  void deliver_event(const std::optional<std::string>& label, const std::string& event, const Json& payload);
  std::expected<void, std::string> open_external(const std::string& target) override;
  void restart() override;

  // --- web context and web views (desktop_web_context.cpp) ---
  void create_context();
  WebKitWebView* create_web_view(View* v);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                        gpointer data);

  // --- dialogs (desktop_dialogs.cpp) ---
  GtkWindow* parent_of(const std::string& label);
  void open_dialog(const std::string& label, const Json& options, Done done) override;
  void save_dialog(const std::string& label, const Json& options, Done done) override;
  void message_dialog(const std::string& label, const Json& args, Done done) override;

  // --- drag and drop (desktop_drops.cpp) ---
  void connect_drops(View* v, WebKitWebView* web_view);
  void deliver_drop(View* v, int x, int y);

  // --- windows: creation, transparency, outline (desktop_windows.cpp) ---
  void create_window(const WindowConfig& config);
  void watch_compositing();
  static void use_alpha_visual(GtkWindow* window, View* view);
  static void show_transparency(View* v);
  static void cut_to_outline(View* v, Size size);
  std::expected<void, std::string> start_dragging(const std::string& label) override;

  // --- the page's clipboard (desktop_clipboard.cpp) ---
  std::expected<void, std::string> write_clipboard_text(const std::string& text) override;
  std::expected<void, std::string> write_clipboard_image(const std::string& png) override;
};

}  // namespace quorin::desktop
