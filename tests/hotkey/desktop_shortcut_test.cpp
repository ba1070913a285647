/*
 * Checks how a toggle shortcut is entered in GNOME's settings through the gsettings program.
 * Tables cover the conversions first: printed text to a list of strings, a list back to text, and
 * a hotkey to an accelerator. The fixture then runs create_toggle_shortcut against a shell script
 * found as gsettings on PATH. Files beside that script carry the state: a test prepares `list` or
 * `broken`, makes the call, then reads what the script left.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/hotkey_commands.h"
#include "support/test_env.h"

namespace quorin::hotkey {
namespace {

namespace fs = std::filesystem;

// An empty list and a refusal are different results: "[]" parses to a list without values, while
// "" is an error. Commas and brackets inside quotes are content, so "['a,b', ']']" holds two
// strings.
TEST(GvariantStringsTest, ReadsWhatGsettingsPrints) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> values;  // none: refused
  };
  const Case cases[] = {
      {"@as []\n", std::vector<std::string>{}},
      {"[]", std::vector<std::string>{}},
      {"['/a/']\n", std::vector<std::string>{"/a/"}},
      {"  ['/a/', '/b/']  ", std::vector<std::string>{"/a/", "/b/"}},
      {R"(["it's", 'say \"hi\"', 'back\\slash', 'tab\there'])",
       std::vector<std::string>{"it's", "say \"hi\"", "back\\slash", "tab\there"}},
      {"['a,b', ']']", std::vector<std::string>{"a,b", "]"}},
      {"", std::nullopt},
      {"['/a/'", std::nullopt},
      {"['/a/' '/b/']", std::nullopt},
      {"['/a/',]", std::nullopt},
      {"['/a/]", std::nullopt},
      {"[/a/]", std::nullopt},
      {R"(['\u00e9'])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_gvariant_strings(c.text);
    if (!c.values) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, *c.values) << c.text;
  }
}

TEST(GvariantStringsTest, WritesWhatItReadsBack) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/"},
      {"/a/", "it's", "back\\slash", "\"quoted\"", "a, b"},
  };
  for (const auto& values : lists) {
    const std::string text = gvariant_strings(values);
    auto parsed = parse_gvariant_strings(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, values) << text;
  }
  // A round trip would also pass if writer and reader shared a wrong notation, so the exact text
  // is fixed here too.
  EXPECT_EQ(gvariant_strings({"/a/", "/b/"}), "['/a/', '/b/']");
  EXPECT_EQ(gvariant_string(R"(it's \ "x")"), R"('it\'s \\ "x"')");
}

TEST(GnomeBindingTest, FollowsTheAcceleratorNotation) {
  struct Case {
    const char* hotkey;
    const char* binding;  // nullptr: refused
  };
  // Modifiers come out as Control, Shift, Alt, Super whatever their order in the input, and
  // letters in lower case. A lone modifier or a mouse button has no accelerator and is refused.
  const Case cases[] = {
      {"F2", "F2"},
      {"Ctrl+Shift+A", "<Control><Shift>a"},
      {"shift+control+KeyA", "<Control><Shift>a"},
      {"Super+Space", "<Super>space"},
      {"Super+F5", "<Super>F5"},
      {"Alt+1", "<Alt>1"},
      {"shift+control+alt+super+Numpad0", "<Control><Shift><Alt><Super>KP_0"},
      {"Ctrl+Backquote", "<Control>grave"},
      {"AudioVolumeUp", "XF86AudioRaiseVolume"},
      {"Alt", nullptr},
      {"MouseMiddle", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto binding = gnome_binding_of(c.hotkey);
    if (!c.binding) {
      EXPECT_FALSE(binding) << c.hotkey << " gave " << binding.value_or("");
      continue;
    }
    ASSERT_TRUE(binding) << c.hotkey << ": " << binding.error();
    EXPECT_EQ(*binding, c.binding) << c.hotkey;
  }
}

// A stand-in for gsettings, first on PATH: it writes each call's arguments, one per line in
// brackets, to `calls`, keeps the list of custom keybindings in `list` and, when `broken`
// exists, fails as gsettings does without the schema.
class ToggleShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.home() / "bin";
    fs::create_directories(bin);
    // Only the custom-keybindings list is kept between calls; an entry's name, command and binding
    // are just logged. The `broken` check comes before the logging, so a failed call leaves no
    // line in `calls`.
    test::write_text(bin / "gsettings", R"(#!/bin/sh
dir=$(dirname "$0")
if [ -e "$dir/broken" ]; then echo "No such schema “$2”" >&2; exit 1; fi
printf '[%s]' "$@" >> "$dir/calls"
echo >> "$dir/calls"
if [ "$1" = get ] && [ "$3" = custom-keybindings ]; then cat "$dir/list"; fi
if [ "$1" = set ] && [ "$3" = custom-keybindings ]; then printf '%s\n' "$4" > "$dir/list"; fi
exit 0
)");
    fs::permissions(bin / "gsettings", fs::perms::owner_all);
    // The script's folder goes first to win over an installed gsettings; the system folders stay
    // because the script runs dirname and cat.
    path.set("PATH", bin.string() + ":/usr/bin:/bin");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = test::read_text(bin / "calls");
    // Only text ended by a newline counts: "[get][x]\n" gives one entry, as the next search, from
    // index 9, finds nothing.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  test::TempHome home;
  fs::path bin;
  test::ScopedEnv path;
};

TEST_F(ToggleShortcutTest, AddsOurEntryAndKeepsTheOthers) {
  const std::string ours = kToggleShortcutPath;
  const std::string theirs = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
  const std::string entry = std::string("[set][") + kCustomKeybindingSchema + ":" + ours + "]";
  const std::string program = R"(/opt/My "Apps"/quo$rin%)";
  // Two layers of escaping are expected. The command line puts the path in double quotes, writes "
  // as \" and $ as \$, and doubles %. The GVariant string around it then doubles each backslash,
  // which turns \$ into \\$.
  const std::string command = R"([command]['"/opt/My \\"Apps\\"/quo\\$rin%%" --toggle'])";
  struct Case {
    const char* what;
    std::string list_before;
    std::string list_after;
    bool list_written;
  };
  const Case cases[] = {
      {"no keybindings yet", "@as []", "['" + ours + "']", true},
      {"another keybinding", "['" + theirs + "']", "['" + theirs + "', '" + ours + "']", true},
      {"ours already listed", "['" + ours + "', '" + theirs + "']", "['" + ours + "', '" + theirs + "']", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The script appends to `calls`, so lines of the previous case must go first.
    fs::remove(bin / "calls");
    test::write_text(bin / "list", c.list_before + "\n");
    auto created = create_toggle_shortcut(program, "Ctrl+Shift+A");
    ASSERT_TRUE(created) << created.error();
    std::vector<std::string> expected = {
        std::string("[get][") + kMediaKeysSchema + "][custom-keybindings]",
        entry + "[name]['Quorin']",
        entry + command,
        entry + "[binding]['<Control><Shift>a']",
    };
    // A path already in the list causes no second write; a new one is added at the end, after the
    // entry's three values are set.
    if (c.list_written) {
      expected.push_back(std::string("[set][") + kMediaKeysSchema + "][custom-keybindings][" + c.list_after + "]");
    }
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(test::read_text(bin / "list"), c.list_after + "\n");
  }
}

TEST_F(ToggleShortcutTest, SaysWhatIsMissing) {
  test::write_text(bin / "list", "@as []\n");
  auto refused = create_toggle_shortcut("/usr/bin/quorin", "MouseSide1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("MouseSide1"), std::string::npos) << refused.error();
  // The mouse button is turned down before gsettings is run at all.
  EXPECT_FALSE(fs::exists(bin / "calls"));

  test::write_text(bin / "broken", "");
  auto no_schema = create_toggle_shortcut("/usr/bin/quorin", "F2");
  ASSERT_FALSE(no_schema);
  EXPECT_NE(no_schema.error().find("No such schema"), std::string::npos) << no_schema.error();

  path.set("PATH", (home.home() / "nothing").string());
  auto no_program = create_toggle_shortcut("/usr/bin/quorin", "F2");
  ASSERT_FALSE(no_program);
  EXPECT_NE(no_program.error().find("找不到 gsettings"), std::string::npos) << no_program.error();
}

}  // namespace
}  // namespace quorin::hotkey
