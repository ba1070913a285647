#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app_handle.h"

namespace quorin {

// Ends the application with this exit code.
using ExitApp = std::function<void(int code)>;

// The notification-area icon with its menu; it stays for the life of the process.
class Tray {
 public:
  Tray(GtkStatusIcon* icon, GtkWidget* menu) : icon_(icon), menu_(menu) {}
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  GtkMenu* menu() const { return GTK_MENU(menu_); }
  GtkStatusIcon* icon() const { return icon_; }

 private:
  GtkStatusIcon* icon_;
  GtkWidget* menu_;
};

// Builds the menu items, the menu and the icon (the application's default window icon).
// No tray host on the desktop is no error: the icon simply is not shown.
std::expected<std::unique_ptr<Tray>, std::string> create_tray(AppHandle& app, ExitApp exit);

void on_tray_menu_event(AppHandle& app, std::string_view id, const ExitApp& exit);

// A mouse event on the tray icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Pressed, Released };
  Kind kind;
  Button button = Button::Left;  // for clicks
  State state = State::Pressed;  // for clicks
};
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);

void show_widget_window(AppHandle& app);
void show_settings_tab(AppHandle& app, const std::string& tab);
void show_onboarding_window(AppHandle& app);

}  // namespace quorin
