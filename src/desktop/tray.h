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

namespace quorin::desktop {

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
//
// The icon goes to an XEmbed tray host (the owner of the `_NET_SYSTEM_TRAY_S<screen>` selection)
// where one exists; otherwise, where a StatusNotifier watcher is on the session bus (KDE Plasma,
// GNOME with the AppIndicator extension, most Wayland panels), it is a StatusNotifier item with
// the same menu. Such an item has no clicks of its own: the icon handler then never runs. With
// neither host at the start, the XEmbed icon waits for a tray host and the tray moves to
// StatusNotifier when a watcher appears first.
class Tray {
 public:
  using MenuHandler = std::function<void(std::string_view id)>;
  using IconHandler = std::function<void(const TrayIconEvent&)>;

  enum class Host { XEmbed, StatusNotifier };

  // Builds the menu items in order, the menu and the icon (the application's default window
  // icon). No tray host on the desktop is no error: the icon simply is not shown, and a Warn
  // line says so.
  static std::expected<std::unique_ptr<Tray>, std::string> create(std::span<const TrayMenuItem> items,
                                                                  MenuHandler on_menu, IconHandler on_icon);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  GtkMenu* menu() const;
  // The XEmbed icon; null once the tray is shown through StatusNotifier.
  GtkStatusIcon* icon() const;
  Host host() const;
  // Whether a tray host shows the icon: a StatusNotifier watcher took the item, or an XEmbed
  // host was there at the start or has embedded the icon since.
  bool host_found() const;

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::desktop
