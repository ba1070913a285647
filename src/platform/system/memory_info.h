#pragma once

#include <cstdint>
#include <string_view>

namespace quorin::platform::system {

// The machine's physical memory in bytes.
struct MemoryInfo {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;

  bool operator==(const MemoryInfo&) const = default;
};

// The MemTotal and MemAvailable lines of a /proc/meminfo text (kB) in bytes; a line that is
// missing or unreadable counts as 0.
MemoryInfo parse_meminfo(std::string_view text);

// A fresh reading of /proc/meminfo; zeros when it cannot be read.
MemoryInfo read_memory_info();

}  // namespace quorin::platform::system
