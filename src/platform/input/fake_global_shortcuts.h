#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/global_shortcuts.h"

namespace quorin::platform::input {

// Global shortcuts for tests: keeps the registered chords, refuses the chords it was told
// to (as another program holding them would), and plays presses and releases of a chord
// to its handler on the calling thread. The calls are kept as "register shift+control+KeyA"
// and "unregister F2".
class FakeGlobalShortcuts : public GlobalShortcuts {
 public:
  std::expected<void, std::string> register_chord(const KeyChord& chord, ShortcutHandler handler) override;
  std::expected<void, std::string> unregister_chord(const KeyChord& chord) override;

  // Registering `chord` fails with `error` from now on.
  void refuse(const KeyChord& chord, std::string error);
  // False when the chord is not registered.
  bool press(const KeyChord& chord);
  bool release(const KeyChord& chord);

  std::vector<std::string> registered() const;
  std::vector<std::string> calls() const;

 private:
  std::optional<ShortcutHandler> handler_of(const KeyChord& chord) const;

  mutable std::mutex mutex_;
  std::map<KeyChord, ShortcutHandler> handlers_;
  std::map<KeyChord, std::string> refusals_;
  std::vector<std::string> calls_;
};

}  // namespace quorin::platform::input
