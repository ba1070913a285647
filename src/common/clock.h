#pragma once

#include <chrono>
#include <cstdint>

namespace quorin {

// The wall clock as Unix time: whole seconds, or milliseconds, since 1970 (negative before).
inline int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quorin
