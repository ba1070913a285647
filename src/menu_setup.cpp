#include "menu_setup.h"

#include <optional>

#include "common/log.h"

namespace quorin {
namespace {

constexpr const char* kTarget = "quorin_lib::menu_setup";

struct MenuItem {
  const char* id;
  const char* text;
};

// Menu order, top to bottom.
constexpr MenuItem kItems[] = {
    {"tray_show", "主窗口"},           {"tray_open_dict", "词典"},         {"tray_open_shortcuts", "快捷键"},
    {"tray_open_settings", "设置"},    {"tray_open_guide", "使用引导"},    {"tray_quit", "退出"},
};

struct Handlers {
  AppHandle& app;
  ExitApp exit;
};

}  // namespace

Tray::~Tray() {
  g_object_unref(icon_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void show_widget_window(AppHandle& app) {
  auto w = app.get_window("widget");
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
  (void)w->unminimize();
}

void show_settings_tab(AppHandle& app, const std::string& tab) {
  auto w = app.get_window("settings");
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
  (void)w->unminimize();
  app.emit("switch-settings-tab", Json(tab));
}

void show_onboarding_window(AppHandle& app) {
  auto w = app.get_window("onboarding");
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
}

void on_tray_menu_event(AppHandle& app, std::string_view id, const ExitApp& exit) {
  if (id == "tray_show") {
    show_widget_window(app);
  } else if (id == "tray_open_dict") {
    show_settings_tab(app, "dictionary");
  } else if (id == "tray_open_shortcuts" || id == "tray_open_settings") {
    show_settings_tab(app, "system");
  } else if (id == "tray_open_guide") {
    show_onboarding_window(app);
    logging::info(kTarget, "显示使用引导窗口");
  } else if (id == "tray_quit") {
    logging::info(kTarget, "用户通过托盘退出");
    exit(0);
  }
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  // The button state is not looked at: the press and the release of one click both show it.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left) show_widget_window(app);
}

namespace {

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

std::expected<std::unique_ptr<Tray>, std::string> create_tray(AppHandle& app, ExitApp exit) {
  auto* handlers = new Handlers{app, std::move(exit)};
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  g_object_set_data_full(G_OBJECT(menu), "quorin-handlers", handlers,
                         [](gpointer p) { delete static_cast<Handlers*>(p); });
  for (const auto& item : kItems) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text);
    if (!entry) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      return std::unexpected(fmt::format("failed to create the tray menu item {}", item.id));
    }
    g_object_set_data(G_OBJECT(entry), "quorin-id", const_cast<char*>(item.id));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* h = static_cast<Handlers*>(data);
                       on_tray_menu_event(h->app, static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quorin-id")),
                                          h->exit);
                     }),
                     handlers);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GList* icons = gtk_window_get_default_icon_list();
  GtkStatusIcon* icon = icons ? gtk_status_icon_new_from_pixbuf(GDK_PIXBUF(icons->data)) : gtk_status_icon_new();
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
    if (auto event = tray_icon_event_from(*e)) on_tray_icon_event(h->app, *event);
    return FALSE;
  };
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), handlers);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), handlers);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return std::make_unique<Tray>(icon, menu);
}

}  // namespace quorin
