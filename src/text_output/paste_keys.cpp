/*
 * Lower-cases the focused window's class name and looks it up in a fixed table of terminals to
 * pick the paste keystroke. The lookup is a linear scan that compares whole names, so the names in
 * the table must be in lower case themselves. A name that isn't in the table falls back to Ctrl+V.
 * The array's size is written out, so a new terminal also needs a larger count to compile.
 */
#include "text_output/paste_keys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace quorin::text_output {
namespace {

// Terminals by their WM_CLASS class, or the app_id of a native Wayland window, lower case.
constexpr std::array<std::pair<std::string_view, PasteKeys>, 37> kTerminals = {{
    {"xterm", PasteKeys::ShiftInsert},
    {"uxterm", PasteKeys::ShiftInsert},
    {"urxvt", PasteKeys::ShiftInsert},
    {"rxvt", PasteKeys::ShiftInsert},
    // foot, Wayland only, pastes PRIMARY with Shift+Insert as well.
    {"foot", PasteKeys::ShiftInsert},
    {"footclient", PasteKeys::ShiftInsert},
    // VTE-based terminals.
    {"gnome-terminal", PasteKeys::ControlShiftV},
    {"gnome-terminal-server", PasteKeys::ControlShiftV},
    {"org.gnome.terminal", PasteKeys::ControlShiftV},
    {"kgx", PasteKeys::ControlShiftV},
    {"org.gnome.console", PasteKeys::ControlShiftV},
    {"xfce4-terminal", PasteKeys::ControlShiftV},
    {"mate-terminal", PasteKeys::ControlShiftV},
    {"tilix", PasteKeys::ControlShiftV},
    {"terminator", PasteKeys::ControlShiftV},
    {"lxterminal", PasteKeys::ControlShiftV},
    {"guake", PasteKeys::ControlShiftV},
    {"tilda", PasteKeys::ControlShiftV},
    {"sakura", PasteKeys::ControlShiftV},
    {"roxterm", PasteKeys::ControlShiftV},
    {"io.elementary.terminal", PasteKeys::ControlShiftV},
    {"deepin-terminal", PasteKeys::ControlShiftV},
    {"ptyxis", PasteKeys::ControlShiftV},
    // Konsole and the other Qt terminals.
    {"konsole", PasteKeys::ControlShiftV},
    {"org.kde.konsole", PasteKeys::ControlShiftV},
    {"yakuake", PasteKeys::ControlShiftV},
    {"qterminal", PasteKeys::ControlShiftV},
    {"cool-retro-term", PasteKeys::ControlShiftV},
    // Terminals that draw with the GPU, and the rest.
    {"kitty", PasteKeys::ControlShiftV},
    {"alacritty", PasteKeys::ControlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::ControlShiftV},
    {"st", PasteKeys::ControlShiftV},
    {"st-256color", PasteKeys::ControlShiftV},
    {"terminology", PasteKeys::ControlShiftV},
    {"termite", PasteKeys::ControlShiftV},
    {"hyper", PasteKeys::ControlShiftV},
    {"tabby", PasteKeys::ControlShiftV},
}};

}  // namespace

PasteKeys paste_keys_for(std::optional<std::string_view> window_class) {
  // With no window class there is nothing to look up, so the general default applies.
  if (!window_class) return PasteKeys::ControlV;
  // A copy, because the view does not own its characters and the lower-casing below works in
  // place.
  std::string name(*window_class);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "XTerm" arrives here as "xterm" and yields ShiftInsert; "st" matches only the exact name, not
  // longer names beginning with it.
  for (const auto& [terminal, keys] : kTerminals)
    if (terminal == name) return keys;
  return PasteKeys::ControlV;
}

}  // namespace quorin::text_output
