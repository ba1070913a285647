/*
 * Checks how preferred_trigger turns a key chord into the trigger text that the shortcuts portal
 * is given. Modifiers come out in the order CTRL, ALT, SHIFT, LOGO, followed by the key's name in
 * that notation, such as a for KeyA.
 */
#include <gtest/gtest.h>

#include "platform/input/portal_global_shortcuts.h"

namespace quorin::platform::input {
namespace {

TEST(PreferredTriggerTest, ChordsInTheShortcutsNotation) {
  const struct {
    KeyChord chord;
    // Empty when the key has no known name, even if modifiers are held.
    std::optional<std::string> trigger;
  } cases[] = {
      {{.shift = true, .control = true, .key = "F2"}, "CTRL+SHIFT+F2"},
      {{.key = "F2"}, "F2"},
      {{.shift = true, .control = true, .alt = true, .super = true, .key = "KeyA"}, "CTRL+ALT+SHIFT+LOGO+a"},
      {{.alt = true, .key = "Digit1"}, "ALT+1"},
      {{.control = true, .key = "Numpad0"}, "CTRL+KP_0"},
      {{.control = true, .key = "Space"}, "CTRL+space"},
      {{.key = "AudioVolumeUp"}, "XF86AudioRaiseVolume"},
      {{.control = true, .key = "NoSuchKey"}, std::nullopt},
      {{.control = true, .key = ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(preferred_trigger(c.chord), c.trigger) << c.chord.text();
}

}  // namespace
}  // namespace quorin::platform::input
