/*
 * Builds and tears down the desktop side and carries application events to the pages. The
 * constructor marks the event-loop thread, sets the icon and makes the web context, which must
 * exist before create_windows makes the views. Only after the windows exist is the application
 * given its event sink and its services. Work coming in through those is posted to the event-loop
 * thread, where the views and GTK are used.
 */
#include "desktop/desktop.h"

#include "desktop/app_icon.h"
#include "desktop/desktop_impl.h"
#include "desktop/external_open.h"
#include "desktop/main_thread.h"
#include "desktop/monitor.h"
#include "desktop/permissions.h"

namespace quorin::desktop {

Desktop::Impl::Impl(Application& a, DesktopOptions o) : app(a), options(std::move(o)), bridge(a.dispatcher()) {}

// The application's callbacks go first because they hold raw pointers to this object. The windows
// are destroyed before their View records, whose addresses the signal handlers use.
Desktop::Impl::~Impl() {
  app.set_event_sink(nullptr);
  app.set_desktop_services(nullptr, nullptr);
  if (composited_handler) g_signal_handler_disconnect(screen, composited_handler);
  for (auto& v : views)
    if (GtkWindow* w = v->window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(w));
  views.clear();
  if (icon) g_object_unref(icon);
  if (context) g_object_unref(context);
}

// A view whose window is already gone counts as not found.
Desktop::Impl::View* Desktop::Impl::find_view(const std::string& label) {
  for (auto& v : views)
    if (v->config->label == label && v->window->gtk_window()) return v.get();
  return nullptr;
}

void Desktop::Impl::deliver_event(const std::optional<std::string>& label, const std::string& event,
                                  const Json& payload) {
  // The payload is encoded twice: {"a":1} is passed as the string literal "{\"a\":1}", which the
  // page parses itself.
  const std::string script = fmt::format("window.__QUORIN__&&window.__QUORIN__.__event({},{})",
                                         to_compact_json(Json(event)), to_compact_json(Json(to_compact_json(payload))));
  // The script and label are captured by value, as the work may run after the caller has returned.
  // Without a label the event goes to every open window that shows the application's origin.
  post_to_main([this, label, script] {
    for (auto& v : views) {
      WebKitWebView* web_view = v->window->web_view();
      if (!web_view || (label && *label != v->config->label)) continue;
      const char* uri = webkit_web_view_get_uri(web_view);
      if (!uri || !is_app_origin(uri)) continue;
      webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

std::expected<void, std::string> Desktop::Impl::open_external(const std::string& target) {
  return open_with_system(target);
}

void Desktop::Impl::restart() {
  if (options.restart) options.restart();
}

Desktop::Desktop(Application& app, DesktopOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {
  set_main_thread();
  impl_->icon = create_app_icon();
  gtk_window_set_default_icon(impl_->icon);
  impl_->create_context();
}

// Defined where Impl is complete, which unique_ptr needs to delete it.
Desktop::~Desktop() = default;

PluginHost& Desktop::plugin_host() { return *impl_; }

void Desktop::create_windows() {
  for (const auto& config : kWindows) impl_->create_window(config);
  impl_->watch_compositing();
  impl_->first_web_view = nullptr;
  impl_->app.set_event_sink([impl = impl_.get()](const std::optional<std::string>& label, const std::string& event,
                                                 const Json& payload) { impl->deliver_event(label, event, payload); });
  impl_->app.set_desktop_services(
      [] {
        // The monitor is queried on the event-loop thread; the second argument is the answer when
        // that loop can no longer run the query.
        return run_on_main(
            [] { return std::expected<std::optional<MonitorInfo>, std::string>(primary_monitor_info()); },
            std::expected<std::optional<MonitorInfo>, std::string>(
                std::unexpected(std::string("the event loop has ended"))));
      },
      [](std::function<void()> work) { post_to_main(std::move(work)); });
}

}  // namespace quorin::desktop
