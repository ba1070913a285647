/*
 * Turns hotkey text typed or stored in many spellings into one canonical spelling, and sorts the
 * result by kind. normalize_hotkey tries the text as a mouse button, then as a lone modifier, and
 * only then as a key with optional modifiers in front, where every key goes through one shared
 * table of names and spellings. Matching ignores case, and failures come back as values that carry
 * a message. classify_hotkey and refuse_single_modifier work on the canonical text, so normalize
 * first. The only shared state is the key table and the list of names that views into it, both
 * built on first use and constant afterwards.
 */
#include "hotkey/hotkey_binding.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/unicode.h"

namespace quorin::hotkey {
namespace {

// The canonical name is itself accepted in any case, so `spellings` lists only the alternatives.
// They are compared as they stand with an upper-cased token, so a lower-case entry would never
// match.
struct KeyEntry {
  std::string name;
  std::vector<std::string> spellings;  // further accepted spellings, upper case
};

std::vector<KeyEntry> build_key_table() {
  std::vector<KeyEntry> keys;
  // The bare character is a spelling of the main-block key: "k" and "keyk" both give "KeyK", and
  // "1" gives "Digit1". The numpad digits need their prefix, as in "num1".
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back({fmt::format("Key{}", c), {std::string(1, c)}});
  for (char c = '0'; c <= '9'; ++c) keys.push_back({fmt::format("Digit{}", c), {std::string(1, c)}});
  for (int n = 1; n <= 24; ++n) keys.push_back({fmt::format("F{}", n), {}});
  for (char c = '0'; c <= '9'; ++c) keys.push_back({fmt::format("Numpad{}", c), {fmt::format("NUM{}", c)}});
  const std::vector<KeyEntry> named = {
      {"Backquote", {"`"}},
      {"Backslash", {"\\"}},
      {"BracketLeft", {"["}},
      {"BracketRight", {"]"}},
      {"Comma", {","}},
      {"Equal", {"="}},
      {"Minus", {"-"}},
      {"Period", {"."}},
      {"Quote", {"'"}},
      {"Semicolon", {";"}},
      {"Slash", {"/"}},
      {"ArrowUp", {"UP"}},
      {"ArrowDown", {"DOWN"}},
      {"ArrowLeft", {"LEFT"}},
      {"ArrowRight", {"RIGHT"}},
      {"Escape", {"ESC"}},
      {"Pause", {"PAUSEBREAK"}},
      {"NumpadAdd", {"NUMADD", "NUMPADPLUS", "NUMPLUS"}},
      {"NumpadDecimal", {"NUMDECIMAL"}},
      {"NumpadDivide", {"NUMDIVIDE"}},
      {"NumpadEnter", {"NUMENTER"}},
      {"NumpadEqual", {"NUMEQUAL"}},
      {"NumpadMultiply", {"NUMMULTIPLY"}},
      {"NumpadSubtract", {"NUMSUBTRACT"}},
      {"AudioVolumeDown", {"VOLUMEDOWN"}},
      {"AudioVolumeUp", {"VOLUMEUP"}},
      {"AudioVolumeMute", {"VOLUMEMUTE"}},
      {"MediaTrackPrevious", {"MEDIATRACKPREV"}},
  };
  keys.insert(keys.end(), named.begin(), named.end());
  for (const char* name : {"Backspace", "CapsLock", "Delete", "End", "Enter", "Home", "Insert", "NumLock", "PageDown",
                           "PageUp", "PrintScreen", "ScrollLock", "Space", "Tab", "MediaPlay", "MediaPause",
                           "MediaPlayPause", "MediaStop", "MediaTrackNext"}) {
    keys.push_back({name, {}});
  }
  return keys;
}

// Built once and never changed, because key_names hands out views into its strings.
const std::vector<KeyEntry>& key_table() {
  static const std::vector<KeyEntry> table = build_key_table();
  return table;
}

// Unicode upper case (full mapping, so "ß" becomes "SS").
std::string unicode_upper(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the user's language: under Turkish rules "i"
  // would become "İ", and "shift" would no longer match.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Changes only a to z; the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Does not trim: a token with surrounding spaces finds nothing. The scan returns the first match,
// so a spelling given to two keys would always mean the earlier one.
std::optional<std::string> lookup_key(std::string_view token) {
  const std::string upper = unicode_upper(token);
  for (const KeyEntry& key : key_table()) {
    if (upper == ascii_upper(key.name)) return key.name;
    for (const std::string& spelling : key.spellings) {
      if (upper == spelling) return key.name;
    }
  }
  return std::nullopt;
}

enum class Modifier { Shift, Control, Alt, Super };

// Nullopt means that the token is to be tried as a key, not that it is an error. The combined
// words such as "CmdOrCtrl" count as Control here, while "Cmd" alone counts as Super.
std::optional<Modifier> modifier_word(std::string_view token) {
  const std::string upper = unicode_upper(token);
  if (upper == "ALT" || upper == "OPTION") return Modifier::Alt;
  for (const char* word : {"CTRL", "CONTROL", "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL", "COMMANDORCONTROL"}) {
    if (upper == word) return Modifier::Control;
  }
  if (upper == "SHIFT") return Modifier::Shift;
  if (upper == "SUPER" || upper == "CMD" || upper == "COMMAND") return Modifier::Super;
  return std::nullopt;
}

HotkeyParseError unsupported_key(std::string_view token) {
  return {HotkeyParseError::Kind::UnsupportedKey,
          fmt::format("Couldn't recognize \"{}\" as a valid key for hotkey, if you feel like it should be, please "
                      "report this to {}",
                      token, kReportAddress)};
}

HotkeyParseError empty_token(std::string_view text) {
  return {HotkeyParseError::Kind::EmptyToken, fmt::format("Found empty token while parsing hotkey: {}", text)};
}

HotkeyParseError invalid_format(std::string_view text) {
  return {HotkeyParseError::Kind::InvalidFormat,
          fmt::format("Invalid hotkey format: \"{}\", an hotkey should have the modifiers first and only one main key, "
                      "for example: \"Shift + Alt + K\"",
                      text)};
}

}  // namespace

// parse_single_modifier reads each of these texts back to the same value, and
// refuse_single_modifier compares with them literally, so change them together.
std::string_view single_modifier_text(SingleModifier modifier) {
  switch (modifier) {
    case SingleModifier::Ctrl: return "Ctrl";
    case SingleModifier::Alt: return "Alt";
    case SingleModifier::Win: return "Win";
  }
  return "";
}

// The views stay valid because they point into the static table; the names come in table order.
std::span<const std::string_view> key_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const KeyEntry& key : key_table()) out.push_back(key.name);
    return out;
  }();
  return names;
}

std::optional<std::string> parse_mouse_button(std::string_view text) {
  const std::string upper = ascii_upper(unicode::trim(text));
  const std::array<std::pair<const char*, const char*>, 3> buttons = {{
      {"MIDDLE", kMouseMiddle},
      {"SIDE1", kMouseSide1},
      {"SIDE2", kMouseSide2},
  }};
  for (const auto& [suffix, name] : buttons) {
    // Accepts the word joined, with an underscore or with a hyphen: "MouseSide1", "mouse_side1"
    // and "MOUSE-SIDE1" are the same button.
    for (const char* separator : {"", "_", "-"}) {
      if (upper == fmt::format("MOUSE{}{}", separator, suffix)) return std::string(name);
    }
  }
  return std::nullopt;
}

std::optional<SingleModifier> parse_single_modifier(std::string_view text) {
  const std::string upper = ascii_upper(unicode::trim(text));
  if (upper == "CTRL" || upper == "CONTROL") return SingleModifier::Ctrl;
  if (upper == "ALT" || upper == "OPTION") return SingleModifier::Alt;
  if (upper == "WIN" || upper == "META" || upper == "SUPER" || upper == "COMMAND") return SingleModifier::Win;
  return std::nullopt;
}

// Splits at each plus sign: "shift + alt + k" sets shift, then alt, then stores "KeyK". Modifiers
// may come in any order, and a repeated one changes nothing. Since "+" always separates, the
// numpad key has to be written in words, such as "NumPlus".
std::expected<KeyChord, HotkeyParseError> parse_key_combination(std::string_view text) {
  // Without a plus sign the text is looked up untrimmed, so the caller trims. A lone modifier word
  // fails here as an unsupported key.
  if (text.find('+') == std::string_view::npos) {
    auto key = lookup_key(text);
    if (!key) return std::unexpected(unsupported_key(text));
    return KeyChord{.key = std::move(*key)};
  }
  KeyChord combination;
  bool have_key = false;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('+', start);
    const std::string_view token =
        unicode::trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Tested before the key check, so "K++" reports an empty token rather than a bad format. A
    // trailing plus as in "Shift+" also ends here, since the last piece is empty.
    if (token.empty()) return std::unexpected(empty_token(text));
    // The key must be the last token: anything after it, as in "K+Shift" or "A+B", is refused.
    if (have_key) return std::unexpected(invalid_format(text));
    if (auto modifier = modifier_word(token)) {
      switch (*modifier) {
        case Modifier::Shift: combination.shift = true; break;
        case Modifier::Control: combination.control = true; break;
        case Modifier::Alt: combination.alt = true; break;
        case Modifier::Super: combination.super = true; break;
      }
    } else {
      auto key = lookup_key(token);
      if (!key) return std::unexpected(unsupported_key(token));
      combination.key = std::move(*key);
      have_key = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Reached when every token was a modifier, as in "Ctrl+Shift".
  if (!have_key) return std::unexpected(invalid_format(text));
  return combination;
}

std::expected<std::string, std::string> normalize_hotkey(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string("快捷键不能为空"));
  // Buttons and lone modifiers go first because the key table has no entry for them: "alt" would
  // otherwise fail as an unsupported key.
  if (auto button = parse_mouse_button(trimmed)) return *button;
  if (auto modifier = parse_single_modifier(trimmed)) return std::string(single_modifier_text(*modifier));
  const std::string upper = ascii_upper(trimmed);
  // Caught here so that Shift alone gets its own message instead of the general parse failure.
  if (upper == "SHIFT" || upper == "SHIFTLEFT" || upper == "SHIFTRIGHT") {
    return std::unexpected(std::string("暂不支持将 Shift 作为单修饰键"));
  }
  auto combination = parse_key_combination(trimmed);
  if (!combination) return std::unexpected(fmt::format("无法解析快捷键 {}: {}", trimmed, combination.error().message));
  return combination->text();
}

// Text that does not parse comes back exactly as given, untrimmed, so the result is not proof of a
// valid hotkey.
std::string normalized_or_same(std::string_view text) {
  auto normalized = normalize_hotkey(text);
  return normalized ? *normalized : std::string(text);
}

// Does not validate: whatever is neither a button nor a lone modifier counts as a combination,
// even text that would not parse.
HotkeyKind classify_hotkey(std::string_view normalized) {
  if (parse_mouse_button(normalized)) return HotkeyKind::MouseButton;
  if (parse_single_modifier(normalized)) return HotkeyKind::SingleModifier;
  return HotkeyKind::KeyCombination;
}

// Returns the refusal message, or nullopt when there is no objection. The comparison is exact, so
// "ctrl" would slip past: pass normalized text. Combinations such as those containing Ctrl are not
// affected.
std::optional<std::string> refuse_single_modifier(std::string_view normalized) {
  if (normalized != "Ctrl" && normalized != "Win") return std::nullopt;
  return fmt::format("Windows 平台单修饰键仅支持 Alt，{} 不受支持", normalized);
}

}  // namespace quorin::hotkey
