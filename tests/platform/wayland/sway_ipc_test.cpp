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

// Trees as sway's GET_TREE answers them, cut down to the members that matter.
TEST(SwayTree, FocusedClassIsTheFocusedWindowsAppIdOrX11Class) {
  const auto tree = [](const std::string& windows, const std::string& floating = "[]") {
    return R"({"type":"root","focused":false,"nodes":[{"type":"output","focused":false,"nodes":[)"
           R"({"type":"workspace","focused":false,"nodes":)" +
           windows + R"(,"floating_nodes":)" + floating + "}]}]}";
  };
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {tree(R"([{"focused":false,"app_id":"firefox"},{"focused":true,"app_id":"foot","window_properties":null}])"),
       "foot"},
      {tree("[]", R"([{"focused":true,"app_id":null,"window_properties":{"class":"XTerm","instance":"xterm"}}])"),
       "XTerm"},
      {tree(R"([{"focused":true,"app_id":"","window_properties":{"class":"URxvt"}}])"), "URxvt"},
      // The focus on an empty workspace; a window that names nothing; no focus at all.
      {R"({"type":"root","nodes":[{"type":"workspace","focused":true,"nodes":[]}]})", std::nullopt},
      {tree(R"([{"focused":true,"app_id":null}])"), std::nullopt},
      {tree(R"([{"focused":false,"app_id":"foot"}])"), std::nullopt},
      // Not a tree.
      {"", std::nullopt},
      {"[1,2]", std::nullopt},
      {tree(R"([{"focused":true,"app_id":7,"window_properties":{"class":["XTerm"]}}])"), std::nullopt},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(focused_class_in_tree(json), expected) << json;
}

}  // namespace
}  // namespace quorin::platform::wayland
