#include "platform/wayland/sway_ipc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/input/sway_global_shortcuts.h"
#include "platform/wayland/sway_windows.h"

namespace quorin::platform::wayland {
namespace {

using input::KeyChord;
using input::sway_combo;

TEST(SwayCombo, WritesChordsInSwayNotation) {
  const std::pair<KeyChord, const char*> cases[] = {
      {{.control = true, .key = "F2"}, "Ctrl+F2"},
      {{.key = "KeyA"}, "a"},
      {{.shift = true, .control = true, .alt = true, .super = true, .key = "Digit5"}, "Mod4+Ctrl+Shift+Mod1+5"},
      {{.alt = true, .key = "Space"}, "Mod1+space"},
      {{.super = true, .key = "AudioVolumeUp"}, "Mod4+XF86AudioRaiseVolume"},
      {{.control = true, .key = "Numpad0"}, "Ctrl+KP_0"},
  };
  for (const auto& [chord, expected] : cases)
    EXPECT_EQ(sway_combo(chord).value_or("(refused)"), expected) << chord.text();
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

// The window the focus goes back to when one of ours (pid 42) holds it: the most recently
// focused window of another process, by sway's focus lists, floating ones included.
TEST(SwayTree, WindowToRefocusIsTheLastFocusedWindowThatIsNotOurs) {
  const std::vector<std::string> kUnfocused = {"Quorin", "Recording"};
  const auto view = [](int id, int pid, bool focused, const char* kind = R"("app_id":"foot")") {
    return fmt::format(R"({{"id":{},"type":"con","pid":{},"focused":{},{},"nodes":[],"floating_nodes":[],"focus":[]}})",
                       id, pid, focused, kind);
  };
  const auto workspace = [](const std::string& tiled, const std::string& floating, const char* focus) {
    return fmt::format(
        R"({{"type":"root","id":1,"focus":[3,2],"nodes":[)"
        R"({{"type":"output","name":"__i3","id":2,"focus":[5],"nodes":[{{"type":"workspace","id":5,)"
        R"("focus":[99],"nodes":[{{"id":99,"type":"con","pid":7,"app_id":"scratch","focused":false}}]}}]}},)"
        R"({{"type":"output","name":"HEADLESS-1","id":3,"focus":[4],"nodes":[)"
        R"({{"type":"workspace","id":4,"focused":false,"focus":{},"nodes":[{}],"floating_nodes":[{}]}}]}}]}})",
        focus, tiled, floating);
  };
  const std::string widget =
      view(10, 42, true, R"("name":"Quorin","app_id":null,"window_properties":{"class":"Quorin"})");
  const std::pair<std::string, std::optional<long long>> cases[] = {
      // The widget floats over two tiled windows; the one focused before it gets the focus back.
      {workspace(view(11, 100, false) + "," + view(12, 200, false), widget, "[10,12,11]"), 12},
      {workspace(view(11, 100, false) + "," + view(12, 200, false), widget, "[10,11,12]"), 11},
      // Another window of ours comes before the user's in the focus order.
      {workspace(view(11, 100, false) + "," + view(13, 42, false), widget, "[10,13,11]"), 11},
      // An XWayland window of another program.
      {workspace(view(11, 100, false, R"("app_id":null,"window_properties":{"class":"XTerm"})"), widget, "[10,11]"),
       11},
      // The focus is not on ours: nothing to do.
      {workspace(view(11, 100, true), view(10, 42, false), "[11,10]"), std::nullopt},
      // Our settings window has the focus: the user may be typing there, it keeps the focus.
      {workspace(view(11, 100, false), view(13, 42, true, R"("name":"settings","app_id":null)"), "[13,11]"),
       std::nullopt},
      // Ours alone on the workspace: the scratchpad's window is not the user's.
      {workspace(view(13, 42, false), widget, "[10,13]"), std::nullopt},
      // Not a tree.
      {"", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [json, expected] : cases)
    EXPECT_EQ(window_to_refocus_in_tree(json, 42, kUnfocused), expected) << json;
}

TEST(SwayWindowRules, FloatAndKeepOffTheFocusOurWindowsByPidAndExactTitle) {
  const std::string_view titles[] = {"Quorin", "Recording"};
  EXPECT_EQ(sway_window_rules(4321, titles).value_or("(refused)"),
            R"(for_window [pid=4321 title="^Quorin$"] floating enable; no_focus [pid=4321 title="^Quorin$"]; )"
            R"(for_window [pid=4321 title="^Recording$"] floating enable; no_focus [pid=4321 title="^Recording$"])");
  const std::string_view chinese[] = {"欢迎使用 Quorin"};
  EXPECT_TRUE(sway_window_rules(1, chinese));
}

// No title or number can add a command or widen the criteria.
TEST(SwayWindowRules, RefusesWhatCouldChangeTheCommand) {
  for (const std::string_view title : {"", "Quorin\"] kill; [title=\"", "a;exit", ".*", "Quo\\rin", "a\nb", "[x]"}) {
    const std::string_view titles[] = {title};
    EXPECT_FALSE(sway_window_rules(4321, titles)) << title;
  }
  const std::string_view titles[] = {"Quorin"};
  EXPECT_FALSE(sway_window_rules(0, titles));
  EXPECT_FALSE(sway_window_rules(-1, titles));
}

TEST(SwayWindowRules, WindowEventsOfOursByPidAndExactTitle) {
  const std::vector<std::string> titles = {"Quorin", "Recording"};
  const auto event = [](const char* change, const char* container) {
    return fmt::format(R"({{"change":"{}","container":{}}})", change, container);
  };
  using Change = SwayWindowChange;
  const std::pair<std::string, std::optional<Change>> cases[] = {
      {event("title", R"({"id":17,"pid":42,"name":"Quorin","type":"con"})"), Change{"title", 17}},
      {event("focus", R"({"id":18,"pid":42,"name":"Recording"})"), Change{"focus", 18}},
      // Another process, another title, no title yet (an XWayland window as it maps).
      {event("new", R"({"id":17,"pid":43,"name":"Quorin"})"), std::nullopt},
      {event("new", R"({"id":17,"pid":42,"name":"Quorin - notes"})"), std::nullopt},
      {event("new", R"({"id":17,"pid":42,"name":null})"), std::nullopt},
      {event("new", R"({"id":"17","pid":42,"name":"Quorin"})"), std::nullopt},
      {"", std::nullopt},
      {event("new", "[]"), std::nullopt},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(our_window_in_event(json, 42, titles), expected) << json;
}

TEST(SwayCommandReply, FailsWithSwaysFirstError) {
  EXPECT_TRUE(check_sway_command_reply(R"([{"success":true},{"success":true}])"));
  auto refused = check_sway_command_reply(R"([{"success":true},{"success":false,"error":"Unknown command"}])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unknown command");
  EXPECT_FALSE(check_sway_command_reply("{}"));
  EXPECT_FALSE(check_sway_command_reply(R"([{"success":false}])"));
}

}  // namespace
}  // namespace quorin::platform::wayland
