#pragma once

#include <map>
#include <set>
#include <vector>

#include "platform/input/global_shortcuts.h"

// The book a global-shortcut facility keeps of its grabbed chords and of the keys that are
// down, fed with the key events its grabs deliver. Without a display in it, so that its rules
// can be checked on synthetic events. Used on the facility's thread only.
namespace quorin::platform::input {

class GrabbedKeys {
 public:
  struct Grab {
    unsigned keycode = 0;  // 0 while the keymap has no key for it
    unsigned mods = 0;     // the modifier mask the chord needs
    ShortcutHandler handler;
  };

  bool contains(const KeyChord& chord) const { return grabs_.contains(chord); }
  // The chord registered on exactly this key and modifiers, if any.
  const KeyChord* on_key(unsigned keycode, unsigned mods) const;
  void add(const KeyChord& chord, Grab grab) { grabs_[chord] = std::move(grab); }
  void remove(const KeyChord& chord) { grabs_.erase(chord); }
  std::map<KeyChord, Grab>& grabs() { return grabs_; }

  // A key stays down from its reported press to its release, whatever happens to the chords
  // in between: a chord registered again (the pages ask for the hotkey when they open), or
  // grabbed again after a keymap change, still gets the release of a press made before.

  // The handler to tell of a new press of a chord; none for a key already down (repeat) or
  // a key and modifiers that no chord has.
  ShortcutHandler press(unsigned keycode, unsigned mods);
  // The handlers to tell of the release of a key whose press was reported.
  std::vector<ShortcutHandler> release(unsigned keycode);
  // Whether a reported press still waits for its release: its grab then holds the keyboard.
  bool any_down() const { return !down_.empty(); }

 private:
  std::map<KeyChord, Grab> grabs_;
  std::set<unsigned> down_;
};

}  // namespace quorin::platform::input
