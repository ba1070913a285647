#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/input/global_shortcuts.h"

// The text notation of hotkeys: the spellings accepted, the one normalised text of every
// accepted hotkey and its kind. Everything here is pure and may be called from any thread.
//
// Kinds of normalised hotkeys:
//   mouse button     "MouseMiddle", "MouseSide1", "MouseSide2"   (the input monitor)
//   single modifier  "Ctrl", "Alt", "Win"                        (only "Alt" may be a hotkey)
//   key combination  "shift+control+alt+super+<key name>"        (the global-shortcut facility)
namespace quorin::hotkey {

inline constexpr const char* kMouseMiddle = "MouseMiddle";
inline constexpr const char* kMouseSide1 = "MouseSide1";
inline constexpr const char* kMouseSide2 = "MouseSide2";
inline constexpr const char* kDefaultHotkey = "F2";

// Where unrecognised key names are reported to.
inline constexpr const char* kReportAddress = "https://quorin.invalid/feedback";

enum class SingleModifier { Ctrl, Alt, Win };

std::string_view single_modifier_text(SingleModifier modifier);

// A key combination: modifiers and one name of the key table, e.g. "KeyA", "F2", "ArrowUp".
using platform::input::KeyChord;

struct HotkeyParseError {
  enum class Kind { UnsupportedKey, EmptyToken, InvalidFormat };
  Kind kind;
  std::string message;
};

// The 117 key names, in table order.
std::span<const std::string_view> key_names();

std::optional<std::string> parse_mouse_button(std::string_view text);
std::optional<SingleModifier> parse_single_modifier(std::string_view text);
std::expected<KeyChord, HotkeyParseError> parse_key_combination(std::string_view text);

// The normalised text, or "快捷键不能为空", "暂不支持将 Shift 作为单修饰键" or
// "无法解析快捷键 <trimmed text>: <parse message>".
std::expected<std::string, std::string> normalize_hotkey(std::string_view text);

// The normalised text, or the text unchanged when it cannot be normalised.
std::string normalized_or_same(std::string_view text);

enum class HotkeyKind { MouseButton, SingleModifier, KeyCombination };

// The kind of a normalised text.
HotkeyKind classify_hotkey(std::string_view normalized);

// "Windows 平台单修饰键仅支持 Alt，Ctrl 不受支持" for "Ctrl" and "Win" alone; none otherwise.
std::optional<std::string> refuse_single_modifier(std::string_view normalized);

}  // namespace quorin::hotkey
