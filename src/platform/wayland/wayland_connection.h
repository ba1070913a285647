#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct wl_display;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;

// A Wayland connection of our own, beside the windows (which stay on X11 or XWayland): the
// clipboard and the virtual keyboard talk to the compositor through it.
namespace quorin::platform::wayland {

inline constexpr const char* kWaylandConnectionLost = "Wayland 连接已断开";

// The highest data-control version this code knows: 2 added the primary selection.
inline constexpr std::uint32_t kDataControlVersion = 2;

// The compositor's globals by interface name, with the highest version each one offers.
using WaylandGlobals = std::map<std::string, std::uint32_t>;

// Connects to `display` (WAYLAND_DISPLAY when none), reads the globals and disconnects. Fails
// when no compositor answers.
std::expected<WaylandGlobals, std::string> probe_wayland_globals(
    const std::optional<std::string>& display = std::nullopt);

// The connection, its own thread that reads and dispatches events (a poll loop woken through
// a pipe when work is handed to it), and the globals the clipboard and the virtual keyboard
// need: the first seat, the data-control manager and the virtual-keyboard manager, each
// bound when the compositor offers it.
//
// Protocol objects are used only on the connection's thread: `run` hands work to it. When the
// connection is lost (the compositor ended, a protocol error) the thread ends and every later
// `run` fails.
class WaylandConnection {
 public:
  // `data_control_version` caps the data-control version bound, as an older compositor would
  // offer it (never above kDataControlVersion).
  static std::expected<std::shared_ptr<WaylandConnection>, std::string> open(
      const std::optional<std::string>& display = std::nullopt,
      std::uint32_t data_control_version = kDataControlVersion);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  const WaylandGlobals& globals() const { return globals_; }

  // Runs `task` on the connection's thread and waits for it; at once when called there. Fails
  // without running it when the connection is lost.
  std::expected<void, std::string> run(const std::function<std::expected<void, std::string>()>& task);

  bool lost() const;
  bool on_thread() const;

  // Valid on the connection's thread; null when the compositor offers no such global.
  wl_display* display() const { return display_; }
  wl_seat* seat() const { return seat_; }
  zwlr_data_control_manager_v1* data_control_manager() const { return data_control_; }
  zwp_virtual_keyboard_manager_v1* virtual_keyboard_manager() const { return virtual_keyboard_; }

  class Impl;

 private:
  WaylandConnection() = default;

  wl_display* display_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* data_control_ = nullptr;
  zwp_virtual_keyboard_manager_v1* virtual_keyboard_ = nullptr;
  WaylandGlobals globals_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::platform::wayland
