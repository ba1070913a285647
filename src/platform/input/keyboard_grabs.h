#pragma once

#include <mutex>
#include <set>

// Which of this program's own X connections hold the keyboard now. A passive key grab turns
// into an active grab of the whole keyboard while its key is down, and every key event, a
// simulated one too, then goes to the grabbing connection instead of the focused window. The
// connections that grab report here; the key simulator asks before it sends a shortcut.
//
// This mirrors state of the X server that all connections of the process share, so there is
// one per process. Any thread.
namespace quorin::platform::input {

class KeyboardGrabs {
 public:
  // `holder` (any address that names the grabbing party) holds the keyboard, or no longer does.
  void set_held(const void* holder, bool held);
  bool held() const;

 private:
  mutable std::mutex mutex_;
  std::set<const void*> holders_;
};

KeyboardGrabs& keyboard_grabs();

}  // namespace quorin::platform::input
