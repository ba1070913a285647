/*
 * Shows a status icon with a context menu and turns GTK's signals into calls of two handlers. Both
 * handlers sit in one heap object owned by the menu, while the menu items and the icon's button
 * signals hold plain pointers to it. A menu choice reports the item's id; a button event on the
 * icon is first translated to a TrayIconEvent.
 */
#include "platform/app/tray.h"

#include <optional>

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace quorin::platform {
namespace {

struct Handlers {
  Tray::MenuHandler on_menu;
  Tray::IconHandler on_icon;
};

// Other event types and extra buttons give nullopt and are dropped. GDK sends the plain presses of
// a double click as well, so one left double click arrives as Click pressed, Click released, Click
// pressed, DoubleClick, Click released.
std::optional<TrayIconEvent> tray_icon_event_from(const GdkEventButton& e) {
  TrayIconEvent event{};
  switch (e.type) {
    case GDK_BUTTON_PRESS:
      event.kind = TrayIconEvent::Kind::Click;
      break;
    case GDK_BUTTON_RELEASE:
      event.kind = TrayIconEvent::Kind::Click;
      event.state = TrayIconEvent::State::Released;
      break;
    case GDK_2BUTTON_PRESS:
      event.kind = TrayIconEvent::Kind::DoubleClick;
      break;
    default:
      return std::nullopt;
  }
  switch (e.button) {
    case GDK_BUTTON_PRIMARY:
      event.button = TrayIconEvent::Button::Left;
      break;
    case GDK_BUTTON_MIDDLE:
      event.button = TrayIconEvent::Button::Middle;
      break;
    case GDK_BUTTON_SECONDARY:
      event.button = TrayIconEvent::Button::Right;
      break;
    default:
      return std::nullopt;
  }
  return event;
}

}  // namespace

struct Tray::Impl {
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  // The icon goes first, since its signals point at the menu and the handlers. Destroying the menu
  // drops its items, and the last unref frees it together with the handlers.
  g_object_unref(impl_->icon);
  gtk_widget_destroy(impl_->menu);
  g_object_unref(impl_->menu);
}

GtkMenu* Tray::menu() const { return GTK_MENU(impl_->menu); }
GtkStatusIcon* Tray::icon() const { return impl_->icon; }

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(std::span<const TrayMenuItem> items,
                                                                 MenuHandler on_menu, IconHandler on_icon) {
  auto* handlers = new Handlers{std::move(on_menu), std::move(on_icon)};
  GtkWidget* menu = gtk_menu_new();
  // Takes a reference of our own, which keeps the menu alive until the destructor or an error path
  // below releases it.
  g_object_ref_sink(menu);
  g_object_set_data_full(G_OBJECT(menu), "quorin-handlers", handlers,
                         [](gpointer p) { delete static_cast<Handlers*>(p); });
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
    if (!entry) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      return std::unexpected(fmt::format("failed to create the tray menu item {}", item.id));
    }
    // Only the pointer is stored, so the id strings must outlive the menu.
    g_object_set_data(G_OBJECT(entry), "quorin-id", const_cast<char*>(item.id));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* h = static_cast<Handlers*>(data);
                       h->on_menu(static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quorin-id")));
                     }),
                     handlers);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GList* icons = gtk_window_get_default_icon_list();
  GtkStatusIcon* icon = icons ? gtk_status_icon_new_from_pixbuf(GDK_PIXBUF(icons->data)) : gtk_status_icon_new();
  // The list is a copy but its pixbufs are not ours, so only the list cells are freed.
  g_list_free(icons);
  if (!icon) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return std::unexpected("failed to create the tray icon");
  }
  // The menu opens on a right click only; a left click shows the widget.
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* status, guint button, guint time, gpointer m) {
                     gtk_menu_popup(GTK_MENU(m), nullptr, nullptr, gtk_status_icon_position_menu, status, button, time);
                   }),
                   menu);
  auto on_button = +[](GtkStatusIcon*, GdkEventButton* e, gpointer data) -> gboolean {
    auto* h = static_cast<Handlers*>(data);
    if (auto event = tray_icon_event_from(*e)) h->on_icon(*event);
    // FALSE lets GTK go on with the event; TRUE on a right press would keep popup-menu from being
    // emitted.
    return FALSE;
  };
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), handlers);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), handlers);
  G_GNUC_END_IGNORE_DEPRECATIONS
  auto impl = std::make_unique<Impl>();
  impl->icon = icon;
  impl->menu = menu;
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace quorin::platform
