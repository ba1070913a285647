/*
 * Shows the program's icon and menu in the desktop's notification area, as a GtkStatusIcon at
 * first and, if nobody owned the XEmbed tray selection at creation, as a StatusNotifier item once
 * a watcher turns up on the session bus. Tray::create builds the menu, probes for a host, makes
 * the icon and may start the bus watch; from then on control comes in through GTK signals and the
 * watch's callbacks on the main loop. The menu owns the Handlers that the icon and the menu
 * entries call through, so it has to outlive the icon.
 */
#include "desktop/tray.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "build_config.h"
#include "common/log.h"

namespace quorin::desktop {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::app::tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIndicatorId = "quorin";
constexpr const char* kIconName = "quorin";

struct Handlers {
  Tray::MenuHandler on_menu;
  Tray::IconHandler on_icon;
};

// Gives nothing for event types and buttons without a counterpart here, and the caller then drops
// the event. GDK sends a double click on top of the single ones: the handler sees Click pressed,
// Click released, Click pressed, DoubleClick, Click released. A DoubleClick keeps the default
// state, Pressed.
std::optional<TrayIconEvent> tray_icon_event_from(const GdkEventButton& e) {
  TrayIconEvent event{};
  switch (e.type) {
    case GDK_BUTTON_PRESS: event.kind = TrayIconEvent::Kind::Click; break;
    case GDK_BUTTON_RELEASE:
      event.kind = TrayIconEvent::Kind::Click;
      event.state = TrayIconEvent::State::Released;
      break;
    case GDK_2BUTTON_PRESS: event.kind = TrayIconEvent::Kind::DoubleClick; break;
    default: return std::nullopt;
  }
  switch (e.button) {
    case GDK_BUTTON_PRIMARY: event.button = TrayIconEvent::Button::Left; break;
    case GDK_BUTTON_MIDDLE: event.button = TrayIconEvent::Button::Middle; break;
    case GDK_BUTTON_SECONDARY: event.button = TrayIconEvent::Button::Right; break;
    default: return std::nullopt;
  }
  return event;
}

bool xembed_host_present() {
  GdkScreen* screen = gdk_screen_get_default();
  GdkDisplay* display = screen ? gdk_screen_get_display(screen) : nullptr;
  // On Wayland, or with no display at all, there is no X selection to ask about. Screen 0 gives
  // the name _NET_SYSTEM_TRAY_S0; a tray host owns that selection while it runs.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  const Atom selection = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
}

// A private folder holding the default window icon as "<kIconName>.png": a StatusNotifier
// host loads an item's icon by name from the item's theme path. Empty when it cannot be made.
std::string write_icon_folder() {
  GList* icons = gtk_window_get_default_icon_list();
  GdkPixbuf* pixbuf = icons ? GDK_PIXBUF(icons->data) : nullptr;
  const gchar* runtime = g_get_user_runtime_dir();
  std::string folder = fmt::format("{}/quorin-tray-XXXXXX", runtime);
  // The icon is tested first, so that no folder is created when there is nothing to put in it.
  // mkdtemp writes the final name over the X's in `folder`, which is why it gets the string's own
  // buffer.
  if (!pixbuf || g_mkdir_with_parents(runtime, 0700) != 0 || !mkdtemp(folder.data())) {
    g_list_free(icons);
    return {};
  }
  const std::string file = fmt::format("{}/{}.png", folder, kIconName);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_list_free(icons);
  if (!saved) {
    logging::warn(kTarget, fmt::format("the tray icon file could not be written: {}", error->message));
    g_clear_error(&error);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return {};
  }
  return folder;
}

GtkStatusIcon* create_status_icon(GtkWidget* menu, Handlers* handlers) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GList* icons = gtk_window_get_default_icon_list();
  GtkStatusIcon* icon = icons ? gtk_status_icon_new_from_pixbuf(GDK_PIXBUF(icons->data)) : gtk_status_icon_new();
  g_list_free(icons);
  if (!icon) return nullptr;
  // The menu opens on a right click only; a left click shows the widget.
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* status, guint button, guint time, gpointer m) {
                     gtk_menu_popup(GTK_MENU(m), nullptr, nullptr, gtk_status_icon_position_menu, status, button, time);
                   }),
                   menu);
  auto on_button = +[](GtkStatusIcon*, GdkEventButton* e, gpointer data) -> gboolean {
    auto* h = static_cast<Handlers*>(data);
    if (auto event = tray_icon_event_from(*e)) h->on_icon(*event);
    // FALSE lets GTK go on with the event; its own handling of a right press is what raises
    // popup-menu.
    return FALSE;
  };
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), handlers);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), handlers);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return icon;
}

}  // namespace

// Destroying an Impl needs a menu, so create sets `menu` right after making it. Once the tray has
// moved to StatusNotifier, `indicator` is set and `icon` is null.
struct Tray::Impl {
  GtkWidget* menu = nullptr;
  GtkStatusIcon* icon = nullptr;
  AppIndicator* indicator = nullptr;
  std::string icon_folder;
  // Watches for a StatusNotifier watcher while the XEmbed icon has no host.
  guint watch = 0;
  // It was said in the log that no host is there.
  bool told_no_host = false;
  // An XEmbed host owned the tray selection when the icon was made.
  bool xembed_host = false;

  bool show_status_notifier() {
    indicator = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return false;
    icon_folder = write_icon_folder();
    if (!icon_folder.empty()) app_indicator_set_icon_theme_path(indicator, icon_folder.c_str());
    app_indicator_set_title(indicator, build::kProductName);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The choice falls once, at the first watcher seen: an XEmbed icon that is embedded by now
    // stays, and so does one for which no indicator could be made. Zeroing the id keeps the
    // destructor from ending the watch a second time.
    g_bus_unwatch_name(self->watch);
    self->watch = 0;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (gtk_status_icon_is_embedded(self->icon) || !self->show_status_notifier()) return;
    gtk_status_icon_set_visible(self->icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(self->icon);
    // Tray::icon() gives null from here on; a pointer it gave out before must not be used any
    // more.
    self->icon = nullptr;
  }

  // The first answer of the watch when no watcher is there (or no session bus).
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->told_no_host) return;
    self->told_no_host = true;
    logging::info(kTarget,
                  "no system tray host (XEmbed tray or StatusNotifier watcher) was found: the tray icon and its menu "
                  "are not shown");
  }

  ~Impl() {
    // The watch ends first because its callbacks use this object. The icon goes before the menu,
    // whose Handlers its signals call, and the icon folder stays until the indicator that points
    // at it has been released.
    if (watch) g_bus_unwatch_name(watch);
    if (icon) g_object_unref(icon);
    if (indicator) g_object_unref(indicator);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    if (!icon_folder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_folder, ec);
    }
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

GtkMenu* Tray::menu() const { return GTK_MENU(impl_->menu); }
GtkStatusIcon* Tray::icon() const { return impl_->icon; }
// XEmbed is also the answer while no host exists at all; host_found() tells the two apart.
Tray::Host Tray::host() const { return impl_->indicator ? Host::StatusNotifier : Host::XEmbed; }

bool Tray::host_found() const {
  if (impl_->indicator) return true;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return impl_->xembed_host || (impl_->icon && gtk_status_icon_is_embedded(impl_->icon));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(std::span<const TrayMenuItem> items, MenuHandler on_menu,
                                                               IconHandler on_icon) {
  auto* handlers = new Handlers{std::move(on_menu), std::move(on_icon)};
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  // From here on the menu owns the handlers: releasing it, on the error path below as well,
  // deletes them.
  g_object_set_data_full(G_OBJECT(menu), "quorin-handlers", handlers,
                         [](gpointer p) { delete static_cast<Handlers*>(p); });
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
    if (!entry) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      return std::unexpected(fmt::format("failed to create the tray menu item {}", item.id));
    }
    // The pointer is stored, not the text, so the ids in `items` must outlive the menu.
    g_object_set_data(G_OBJECT(entry), "quorin-id", const_cast<char*>(item.id));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* h = static_cast<Handlers*>(data);
                       h->on_menu(static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quorin-id")));
                     }),
                     handlers);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }

  auto impl = std::make_unique<Impl>();
  impl->menu = menu;
  const bool xembed = xembed_host_present();
  impl->icon = create_status_icon(menu, handlers);
  if (!impl->icon) return std::unexpected("failed to create the tray icon");
  impl->xembed_host = xembed;
  // Without an XEmbed host the item goes to a StatusNotifier watcher, one there now or one that
  // comes later. The bus is asked without waiting: with no session bus, finding that out held
  // the start of every window for tens of milliseconds.
  if (!xembed) {
    // The callbacks come from the main loop after create has returned. They get the Impl's own
    // address, which stays the same when the unique_ptr moves into the Tray.
    impl->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   Impl::on_watcher_appeared, Impl::on_watcher_vanished, impl.get(), nullptr);
  }
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace quorin::desktop
