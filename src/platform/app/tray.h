#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The GTK types the tray hands out, declared as GTK declares them, so that this header does
// not pull GTK into its includers.
typedef struct _GtkMenu GtkMenu;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace quorin::platform {

// A mouse event on the tray icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Pressed, Released };
  Kind kind;
  Button button = Button::Left;  // for clicks
  State state = State::Pressed;  // for clicks
};

struct TrayMenuItem {
  const char* id;
  const char* text;
};

// The notification-area icon with its menu; it stays for the life of the process. Created,
// used and destroyed on the event-loop thread; the handlers run there too.
class Tray {
 public:
  using MenuHandler = std::function<void(std::string_view id)>;
  using IconHandler = std::function<void(const TrayIconEvent&)>;

  // Builds the menu items in order, the menu and the icon (the application's default window
  // icon). No tray host on the desktop is no error: the icon simply is not shown.
  static std::expected<std::unique_ptr<Tray>, std::string> create(std::span<const TrayMenuItem> items,
                                                                  MenuHandler on_menu, IconHandler on_icon);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  GtkMenu* menu() const;
  GtkStatusIcon* icon() const;

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::platform
