/*
 * Feeds sway config text to the parser and compares the bindings it extracts, first by their
 * normalised key and then, for some, by the rebuilt bindsym line. Included files come from a
 * callback the test supplies, so neither sway nor real files take part. The key of a binding
 * follows the same idea as the combination key tested first: different spellings of one
 * combination must compare equal.
 */
#include "platform/wayland/sway_config.h"

#include <map>

#include <gtest/gtest.h>

namespace quorin::platform::wayland {
namespace {

std::vector<std::string> keys_of(const std::vector<SwayConfigBinding>& bindings) {
  std::vector<std::string> keys;
  for (const auto& b : bindings) keys.push_back(b.key);
  return keys;
}

TEST(SwayComboKey, OneSpellingForEachCombination) {
  // The pairs differ in modifier order, in alias (Mod4 or super, Mod1 or alt, Ctrl or control) and
  // in letter case.
  const std::pair<std::string, std::string> same[] = {
      {"Mod4+Ctrl+Shift+Mod1+F2", "shift+alt+super+control+f2"},
      {"Control+F2", "ctrl+F2"},
      {"Mod1+a", "Alt+A"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(sway_combo_key(a), sway_combo_key(b)) << a << " / " << b;
  EXPECT_NE(sway_combo_key("F2"), sway_combo_key("Ctrl+F2"));
  EXPECT_NE(sway_combo_key("Mod4+F2"), sway_combo_key("Mod1+F2"));
  // A combination needs a key and no empty part, otherwise there is no result at all.
  for (const char* bad : {"", "Ctrl+", "Ctrl", "+F2"}) EXPECT_EQ(sway_combo_key(bad), std::nullopt) << bad;
}

TEST(SwayConfigBindings, TheDefaultModesBindingsAsSwayReadsThem) {
  const std::string config = R"(# F9 in a comment: bindsym F9 exec nothing
set $mod Mod4
set $term foot
set $m $mod
bindsym F2 exec notify-send "two words"
bindsym --release --no-warn $mod+Shift+Return exec $term
bindsym $m+x \
    exec long-line
bindcode 68 exec by-code
bindsym {
    Ctrl+F3 exec in-a-block
    F4 exec also
}
bindsym --locked
{
    F5 exec brace-below
}
mode "resize" {
    bindsym F6 resize grow width 10px
}
bar {
    bindsym button4 workspace next
}
  bindsym F7    kill
bindsym F8
)";
  // Seven bindings remain: the commented F9, the bindcode line, the bindings inside the mode and
  // bar blocks, and F8, which has no command, are left out.
  const auto bindings = sway_config_bindings(config, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(keys_of(bindings),
            (std::vector<std::string>{"f2", "Mod4+Shift+return", "Mod4+x", "Ctrl+f3", "f4", "f5", "f7"}));
  ASSERT_EQ(bindings.size(), 7u);
  // The lines as sway would run them again.
  EXPECT_EQ(bindings[0].line, R"(bindsym F2 exec notify-send "two words")");
  EXPECT_EQ(bindings[1].line, "bindsym --release --no-warn Mod4+Shift+Return exec foot");
  // $m was set from $mod and so ends as Mod4. The backslash joins the lines without trimming: one
  // space before it plus four of indent give five.
  EXPECT_EQ(bindings[2].line, "bindsym Mod4+x     exec long-line");
  EXPECT_EQ(bindings[3].line, "bindsym Ctrl+F3 exec in-a-block");
  // Options written before the brace go to the binding inside the block.
  EXPECT_EQ(bindings[5].line, "bindsym --locked F5 exec brace-below");
}

TEST(SwayConfigBindings, IncludedFilesAreReadInOrderWithTheirVariables) {
  setenv("QUORIN_TEST_SWAY_DIR", "/etc/quorin-sway", 1);
  const std::map<std::string, std::string> files = {
      {"/etc/quorin-sway/keys", "set $k F10\nbindsym $mod+$k exec from-include\ninclude /etc/quorin-sway/keys\n"},
  };
  std::vector<std::string> asked;
  const auto read = [&](const std::string& path) -> std::optional<std::string> {
    // The path is noted before the lookup, so a file that cannot be read is recorded too.
    asked.push_back(path);
    const auto found = files.find(path);
    return found == files.end() ? std::nullopt : std::optional(found->second);
  };
  const std::string config =
      "set $mod Mod4\n"
      "include $QUORIN_TEST_SWAY_DIR/keys\n"
      "bindsym Ctrl+$k exec after\n"
      // Relative includes and commands are not followed.
      "include keys.d/*\n"
      "include $(touch /tmp/quorin-sway-include-ran)\n"
      "include /etc/quorin-sway/missing\n";
  const auto bindings = sway_config_bindings(config, read);
  // Variables cross the include both ways: the included file uses $mod from outside, and the outer
  // config then uses $k from inside, giving Mod4+f10 and Ctrl+f10.
  EXPECT_EQ(keys_of(bindings), (std::vector<std::string>{"Mod4+f10", "Ctrl+f10"}));
  // The file that includes itself is read once.
  EXPECT_EQ(asked, (std::vector<std::string>{"/etc/quorin-sway/keys", "/etc/quorin-sway/missing"}));
  unsetenv("QUORIN_TEST_SWAY_DIR");
}

}  // namespace
}  // namespace quorin::platform::wayland
