#include "platform/wayland/sway_ipc.h"

#include <gtest/gtest.h>

#include "platform/wayland/sway_global_shortcuts.h"

namespace quorin::platform::wayland {
namespace {

using input::KeyChord;

TEST(SwayCombo, WritesChordsInSwayNotation) {
  const std::pair<KeyChord, const char*> cases[] = {
      {{.control = true, .key = "F2"}, "Ctrl+F2"},
      {{.key = "KeyA"}, "a"},
      {{.shift = true, .control = true, .alt = true, .super = true, .key = "Digit5"}, "Mod4+Ctrl+Shift+Mod1+5"},
      {{.alt = true, .key = "Space"}, "Mod1+space"},
      {{.super = true, .key = "AudioVolumeUp"}, "Mod4+XF86AudioRaiseVolume"},
      {{.control = true, .key = "Numpad0"}, "Ctrl+KP_0"},
  };
  for (const auto& [chord, expected] : cases) EXPECT_EQ(sway_combo(chord).value_or("(refused)"), expected) << chord.text();
}

// Only names of our own table ever reach a sway command.
TEST(SwayCombo, RefusesKeysOutsideTheTable) {
  for (const std::string key : {"", "Unknown", "F2 exec reboot", "a;exit", "KeyA\n", "Ctrl+F2", "F99"})
    EXPECT_FALSE(sway_combo({.control = true, .key = key})) << key;
}

TEST(SwayIpcFraming, HeadersRoundTripAndBadOnesAreRefused) {
  const std::string message = encode_sway_message(kSwayRunCommand, "nop");
  ASSERT_EQ(message.size(), kSwayHeaderBytes + 3);
  EXPECT_EQ(message.substr(0, 6), "i3-ipc");
  auto header = decode_sway_header(std::string_view(message).substr(0, kSwayHeaderBytes));
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->type, kSwayRunCommand);
  EXPECT_EQ(header->length, 3u);

  std::string too_long = encode_sway_message(kSwayBindingEvent, "").substr(0, kSwayHeaderBytes);
  const std::uint32_t huge = kSwayMaxPayload + 1;
  too_long.replace(6, 4, reinterpret_cast<const char*>(&huge), 4);
  const std::string bad[] = {std::string("i3-ipx") + std::string(8, '\0'), message.substr(0, kSwayHeaderBytes - 1),
                             too_long};
  for (const auto& bytes : bad) EXPECT_FALSE(decode_sway_header(bytes));
}

}  // namespace
}  // namespace quorin::platform::wayland
