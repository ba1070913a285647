#include "platform/input/grabbed_keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorin::platform::input {
namespace {

constexpr unsigned kF2 = 68;
constexpr unsigned kA = 38;
constexpr unsigned kCtrlShift = 1 | 4;

class GrabbedKeysTest : public ::testing::Test {
 protected:
  void add(const KeyChord& chord, unsigned keycode, unsigned mods, const std::string& name) {
    keys_.add(chord, {keycode, mods, [this, name](ShortcutState state) {
                        heard_.push_back(name + (state == ShortcutState::Pressed ? " pressed" : " released"));
                      }});
  }
  void press(unsigned keycode, unsigned mods = 0) {
    if (auto handler = keys_.press(keycode, mods)) handler(ShortcutState::Pressed);
  }
  void release(unsigned keycode) {
    for (const auto& handler : keys_.release(keycode)) handler(ShortcutState::Released);
  }

  GrabbedKeys keys_;
  std::vector<std::string> heard_;
};

const KeyChord kF2Chord{false, false, false, false, "F2"};
const KeyChord kCtrlShiftA{true, true, false, false, "KeyA"};

TEST_F(GrabbedKeysTest, APressAndItsReleaseAreToldOnceEachAndRepeatsAreNot) {
  add(kF2Chord, kF2, 0, "f2");
  press(kF2);
  EXPECT_TRUE(keys_.any_down());
  press(kF2);  // the key repeating
  release(kF2);
  release(kF2);  // a second release of a key that is up
  EXPECT_FALSE(keys_.any_down());
  EXPECT_EQ(heard_, (std::vector<std::string>{"f2 pressed", "f2 released"}));
}

// The widget and the settings page ask for the hotkey when they open, which registers it
// again; a keymap change grabs it again. Neither may lose the release of a held key, or the
// recording would never stop.
TEST_F(GrabbedKeysTest, AChordRegisteredAgainWhileItsKeyIsDownGetsTheRelease) {
  add(kF2Chord, kF2, 0, "old");
  press(kF2);
  keys_.remove(kF2Chord);
  add(kF2Chord, kF2, 0, "new");
  EXPECT_TRUE(keys_.any_down());
  release(kF2);
  EXPECT_EQ(heard_, (std::vector<std::string>{"old pressed", "new released"}));
  EXPECT_FALSE(keys_.any_down());

  press(kF2);
  EXPECT_EQ(heard_.back(), "new pressed");
}

TEST_F(GrabbedKeysTest, ModifiersMustMatchOnPressButNotOnRelease) {
  add(kCtrlShiftA, kA, kCtrlShift, "chord");
  press(kA);  // A alone is not the chord
  EXPECT_TRUE(heard_.empty());
  press(kA, kCtrlShift);
  // The modifiers may be let go first or last: the release of A ends the chord either way.
  release(kA);
  EXPECT_EQ(heard_, (std::vector<std::string>{"chord pressed", "chord released"}));
}

TEST_F(GrabbedKeysTest, AReleaseAfterTheChordWasRemovedOnlyEndsTheHold) {
  add(kF2Chord, kF2, 0, "f2");
  press(kF2);
  keys_.remove(kF2Chord);
  release(kF2);
  EXPECT_EQ(heard_, (std::vector<std::string>{"f2 pressed"}));
  EXPECT_FALSE(keys_.any_down());
}

}  // namespace
}  // namespace quorin::platform::input
