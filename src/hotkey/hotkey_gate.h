#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace quorin {

// Debouncing and press/release pairing shared by the recording hotkey and the template
// shortcuts: the time of the last admitted press, a key-held flag and a start-pending flag.
struct HotkeyGate {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_press;
  std::atomic<bool> key_held{false};
  std::atomic<bool> start_pending{false};
};

}  // namespace quorin
