#pragma once

#include <optional>
#include <string_view>

// Which keystroke pastes in the focused window. Most applications paste the clipboard with
// Ctrl+V; terminals keep Ctrl+V for the program inside them (it types ^V there) and paste
// with Ctrl+Shift+V, and xterm, rxvt and foot paste the PRIMARY selection with Shift+Insert.
namespace quorin::text_output {

enum class PasteKeys {
  ControlV,
  ControlShiftV,
  // Pastes PRIMARY, which must then hold the text too.
  ShiftInsert,
};

// By the WM_CLASS class of the focused window, or the app_id of a native Wayland one (any
// case); Ctrl+V when unknown.
PasteKeys paste_keys_for(std::optional<std::string_view> window_class);

}  // namespace quorin::text_output
