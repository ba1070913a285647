/*
 * Checks, one window class at a time, which key combination paste_keys_for chooses for a paste.
 */
#include "text_output/paste_keys.h"

#include <gtest/gtest.h>

namespace quorin::text_output {
namespace {

// An absent class and an empty one both fall back to Ctrl+V, as do ordinary programs. Terminals
// split into two groups, Shift+Insert and Ctrl+Shift+V, so a new terminal needs a row with its
// exact class or app_id. "XTERMINAL" guards against matching by prefix: it starts with the letters
// of "XTerm" but is a different name.
TEST(PasteKeysTest, TerminalsByTheirWindowClassEverythingElseCtrlV) {
  const struct {
    std::optional<std::string_view> window_class;
    PasteKeys keys;
  } cases[] = {
      {std::nullopt, PasteKeys::ControlV},
      {"Firefox", PasteKeys::ControlV},
      {"Gedit", PasteKeys::ControlV},
      {"", PasteKeys::ControlV},
      {"XTerm", PasteKeys::ShiftInsert},
      {"URxvt", PasteKeys::ShiftInsert},
      {"Gnome-terminal", PasteKeys::ControlShiftV},
      {"Xfce4-terminal", PasteKeys::ControlShiftV},
      {"konsole", PasteKeys::ControlShiftV},
      {"kitty", PasteKeys::ControlShiftV},
      {"Alacritty", PasteKeys::ControlShiftV},
      // Native Wayland terminals by their app_id.
      {"foot", PasteKeys::ShiftInsert},
      {"footclient", PasteKeys::ShiftInsert},
      {"org.gnome.Terminal", PasteKeys::ControlShiftV},
      {"org.kde.konsole", PasteKeys::ControlShiftV},
      {"XTERMINAL", PasteKeys::ControlV},  // only whole names
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window_class.value_or("(none)")));
    EXPECT_EQ(paste_keys_for(c.window_class), c.keys);
  }
}

}  // namespace
}  // namespace quorin::text_output
