/*
 * Writes a chord as its modifiers in a fixed order followed by its key, so equal chords always
 * give the same text.
 */
#include "platform/input/global_shortcuts.h"

#include <fmt/format.h>

namespace quorin::platform::input {

std::string KeyChord::text() const {
  std::string out;
  if (shift) out += "shift+";
  if (control) out += "control+";
  if (alt) out += "alt+";
  if (super) out += "super+";
  return out + key;
}

std::string chord_taken_message(const KeyChord& chord) {
  return fmt::format("快捷键 {} 已被其他程序占用", chord.text());
}

}  // namespace quorin::platform::input
