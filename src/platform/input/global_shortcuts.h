#pragma once

#include <compare>
#include <expected>
#include <functional>
#include <string>

// Desktop-wide key combinations: while one is registered, pressing it anywhere reaches its
// handler instead of the focused window.
namespace quorin::platform::input {

// Modifiers and one key, the key named by its KeyboardEvent `code` ("KeyA", "F2", "Numpad0",
// "AudioVolumeUp", "MediaPlayPause"...).
struct KeyChord {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
  std::string key;

  // "shift+control+KeyA".
  std::string text() const;
  auto operator<=>(const KeyChord&) const = default;
};

// Why a chord cannot be registered when another program (or the user's own desktop
// configuration) holds it already.
std::string chord_taken_message(const KeyChord& chord);

enum class ShortcutState { Pressed, Released };

// Called once when the chord is pressed (key repeat adds nothing) and once when its key is
// released, on the facility's own thread.
using ShortcutHandler = std::function<void(ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Refused with a text naming the chord when the key does not exist on the keyboard, when
  // the chord is registered here already, or when another program holds it.
  virtual std::expected<void, std::string> register_chord(const KeyChord& chord, ShortcutHandler handler) = 0;
  // Refused when the chord is not registered here.
  virtual std::expected<void, std::string> unregister_chord(const KeyChord& chord) = 0;
};

}  // namespace quorin::platform::input
