#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wayland/sway_ipc.h"

// Our windows among the user's under sway. They are X11 windows on XWayland, which sway tiles
// and focuses like any other: the widget, which must never take the keyboard from the window
// the user dictates into, is kept floating and off the focus when it maps by rules of sway's,
// and a paste that finds the focus on one of ours (the widget's record button was clicked)
// first gives it back to the window the user was in.
namespace quorin::platform::wayland {

// The runtime rules for the windows of process `pid` titled exactly one of `titles`:
//   for_window [pid=<pid> title="^<title>$"] floating enable; no_focus [pid=<pid> title="^<title>$"]
// Refused for a title with a character other than a letter, a digit, a space, '-', '_' or a
// non-ASCII one, so that no title can change what the command does.
std::expected<std::string, std::string> sway_window_rules(long long pid, std::span<const std::string_view> titles);

// What a `window` event (kSwayWindowEvent) says of a window of process `pid` titled exactly
// one of `titles`: its change ("new", "title", "focus", ...) and con_id. None for any other
// window, one whose title is not known yet, or no such event.
struct SwayWindowChange {
  std::string change;
  long long id = 0;
  bool operator==(const SwayWindowChange&) const = default;
};
std::optional<SwayWindowChange> our_window_in_event(std::string_view event, long long pid,
                                                    std::span<const std::string> titles);

// Adds those rules in the sway that answers on `socket` (SWAYSOCK when none), and keeps to
// them where sway's rules fall short: an XWayland window maps before sway knows its title, so
// `no_focus` does not hold for it, and sway runs a `for_window` command once per window while
// a hidden window that is shown again maps anew, tiled. A thread of its own hears sway's window
// events for the rest of the process: each such window is floated once its title is known, and
// the focus its map took goes back to the window that had it. It ends when sway does.
std::expected<void, std::string> keep_sway_windows_floating(long long pid, std::vector<std::string> titles,
                                                            const std::optional<std::string>& socket = std::nullopt);

// When the keyboard focus is on a window of process `pid` titled one of `titles`, focuses the
// window of another process that had it last. Answers the tree (GET_TREE) as it stands afterwards.
std::expected<std::string, std::string> focus_back_from_process(SwayIpcSocket& socket, long long pid,
                                                                std::span<const std::string> titles);

// The same for this process and the titles given to keep_sway_windows_floating (none before).
std::expected<std::string, std::string> focus_back_from_ours(SwayIpcSocket& socket);

}  // namespace quorin::platform::wayland
