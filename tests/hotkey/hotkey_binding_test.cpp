/*
 * Fixes the hotkey notation: which spellings are accepted, the one stored form they lead to, and
 * the exact error texts. normalize_hotkey is the main entry and takes mouse buttons, lone
 * modifiers and key combinations; parse_key_combination is also tested directly, since it is
 * stricter about spaces and gives a kind of error. Small helpers build the expected messages from
 * the full input and the token that failed.
 */
#include "hotkey/hotkey_binding.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

namespace quorin::hotkey {
namespace {

const std::string kUnsupported = " as a valid key for hotkey, if you feel like it should be, please report this to ";

// The full input and the failing token can differ: "Win+A" is reported whole, but only "Win" is
// named as not recognised.
std::string unsupported(const std::string& text, const std::string& token) {
  return "无法解析快捷键 " + text + ": Couldn't recognize \"" + token + "\"" + kUnsupported + kReportAddress;
}
std::string empty_token(const std::string& text) {
  return "无法解析快捷键 " + text + ": Found empty token while parsing hotkey: " + text;
}
std::string invalid_format(const std::string& text) {
  return "无法解析快捷键 " + text + ": Invalid hotkey format: \"" + text +
         "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
}

// Lone modifiers and combinations use different names: "Command" alone becomes "Win", but
// "option+cmd+num5" becomes "alt+super+Numpad5". In a combination the order is fixed as shift,
// control, alt, super, and repeated modifiers merge.
TEST(HotkeyBindingTest, NormalisesEveryAcceptedSpelling) {
  const std::pair<std::string, std::string> cases[] = {
      {" f2 ", "F2"},
      {"mouse-side1", "MouseSide1"},
      {"Mouse_Middle", "MouseMiddle"},
      {"MOUSESIDE2", "MouseSide2"},
      {"control", "Ctrl"},
      {"option", "Alt"},
      {"Command", "Win"},
      {"meta", "Win"},
      {"Shift+A", "shift+KeyA"},
      {"Ctrl+Shift+a", "shift+control+KeyA"},
      {"Alt + Space", "alt+Space"},
      {"super+up", "super+ArrowUp"},
      {"CmdOrCtrl+1", "control+Digit1"},
      {"Ctrl+Ctrl+A", "control+KeyA"},
      {"option+cmd+num5", "alt+super+Numpad5"},
      {"shift+`", "shift+Backquote"},
      {"ctrl+\\", "control+Backslash"},
      {"numplus", "NumpadAdd"},
      {"VolumeUp", "AudioVolumeUp"},
      {"mediatrackprev", "MediaTrackPrevious"},
      {"pausebreak", "Pause"},
      // Key tokens compare after the full Unicode upper case: the long s is an S.
      {"ctrl+\u017f", "control+KeyS"},
      // What the shortcut capture sends.
      {"Ctrl+Shift+A", "shift+control+KeyA"},
      {"Super+Up", "super+ArrowUp"},
      {"Ctrl+Alt+F5", "control+alt+F5"},
      {"MouseSide1", "MouseSide1"},
      {"Alt", "Alt"},
      {"F2", "F2"},
  };
  for (const auto& [text, expected] : cases) {
    auto normalized = normalize_hotkey(text);
    ASSERT_TRUE(normalized) << text << ": " << normalized.error();
    EXPECT_EQ(*normalized, expected) << text;
    EXPECT_EQ(normalize_hotkey(*normalized), normalized) << "a normalised text normalises to itself";
  }
}

// White space alone counts as empty, the wide space U+3000 included. "Win" is a name for the lone
// modifier only, so "Win+A" fails although "super+up" is accepted.
TEST(HotkeyBindingTest, RefusesWithTheThreeTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "快捷键不能为空"},
      {" \t\u3000", "快捷键不能为空"},
      {"shift", "暂不支持将 Shift 作为单修饰键"},
      {"ShiftLeft", "暂不支持将 Shift 作为单修饰键"},
      {"SHIFTRIGHT", "暂不支持将 Shift 作为单修饰键"},
      {"MouseSide3", unsupported("MouseSide3", "MouseSide3")},
      {"Ctrl+", empty_token("Ctrl+")},
      {"+A", empty_token("+A")},
      {"A+Ctrl", invalid_format("A+Ctrl")},
      {"A+B", invalid_format("A+B")},
      {"Ctrl+Alt", invalid_format("Ctrl+Alt")},
      {"Win+A", unsupported("Win+A", "Win")},
      {"Shift+!", unsupported("Shift+!", "!")},
      {"F25", unsupported("F25", "F25")},
      {"ctrl+ShiftLeft", unsupported("ctrl+ShiftLeft", "ShiftLeft")},
  };
  for (const auto& [text, error] : cases) {
    auto normalized = normalize_hotkey(text);
    ASSERT_FALSE(normalized) << text << " gave " << *normalized;
    EXPECT_EQ(normalized.error(), error) << text;
  }
}

TEST(HotkeyBindingTest, EveryKeyNameRoundTripsInAnyCase) {
  const auto names = key_names();
  // The count is exact, so it has to change together with the key table.
  ASSERT_EQ(names.size(), 117u);
  for (std::string_view name : names) {
    const std::string text(name);
    EXPECT_EQ(normalize_hotkey(text), text);
    std::string lower = text;
    // tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(normalize_hotkey("shift+ctrl+alt+super+" + lower), "shift+control+alt+super+" + text);
    auto combination = parse_key_combination(text);
    ASSERT_TRUE(combination);
    EXPECT_EQ(combination->text(), text);
  }
}

// Spaces are trimmed around tokens joined by plus signs but not around a lone token, so " F2 "
// fails here while normalize_hotkey accepts " f2 ". A modifier alone is an unsupported key;
// several modifiers without a main key are a format error.
TEST(HotkeyBindingTest, ParseErrorsCarryTheirKind) {
  using Kind = HotkeyParseError::Kind;
  EXPECT_EQ(parse_key_combination("Ctrl").error().kind, Kind::UnsupportedKey);
  EXPECT_EQ(parse_key_combination(" F2 ").error().kind, Kind::UnsupportedKey) << "a lone token is taken as written";
  EXPECT_EQ(parse_key_combination("Ctrl++A").error().kind, Kind::EmptyToken);
  EXPECT_EQ(parse_key_combination("Shift+Ctrl").error().kind, Kind::InvalidFormat);
  EXPECT_EQ(parse_key_combination("Shift + Alt + K").value(), (KeyChord{true, false, true, false, "KeyK"}));
}

// Normalising accepts a lone Ctrl or Win; refuse_single_modifier is the separate step that turns
// them down, and nullopt from it means no objection. normalized_or_same hands back its input when
// that cannot be normalised.
TEST(HotkeyBindingTest, ClassifiesAndRefusesLoneCtrlAndWin) {
  EXPECT_EQ(classify_hotkey("MouseMiddle"), HotkeyKind::MouseButton);
  EXPECT_EQ(classify_hotkey("Alt"), HotkeyKind::SingleModifier);
  EXPECT_EQ(classify_hotkey("shift+KeyA"), HotkeyKind::KeyCombination);
  EXPECT_EQ(refuse_single_modifier("Ctrl"), "Windows 平台单修饰键仅支持 Alt，Ctrl 不受支持");
  EXPECT_EQ(refuse_single_modifier("Win"), "Windows 平台单修饰键仅支持 Alt，Win 不受支持");
  EXPECT_EQ(refuse_single_modifier("Alt"), std::nullopt);
  EXPECT_EQ(normalized_or_same("A+B"), "A+B");
}

}  // namespace
}  // namespace quorin::hotkey
