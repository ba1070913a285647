/*
 * Reads the kernel's memory figures by scanning its text line by line and keeping the two keys of
 * interest. Parsing is apart from reading, so it works on any text without touching the system.
 */
#include "platform/system/memory_info.h"

#include <charconv>
#include <limits>
#include <optional>

#include "common/files.h"

namespace quorin::platform::system {
namespace {

// The value of "Key:   1234 kB" in bytes, or nothing when the line does not read so.
std::optional<uint64_t> kib_value(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  // Stops at the largest value instead of wrapping around; otherwise 16384 kB gives 16777216
  // bytes.
  if (kib > std::numeric_limits<uint64_t>::max() / 1024) return std::numeric_limits<uint64_t>::max();
  return kib * 1024;
}

}  // namespace

MemoryInfo parse_meminfo(std::string_view text) {
  MemoryInfo info;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Moving on before the line is examined lets every `continue` below go to the next line; a
    // last line without a newline leaves the text empty.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    uint64_t* field = key == "MemTotal" ? &info.total_bytes : key == "MemAvailable" ? &info.available_bytes : nullptr;
    if (!field) continue;
    // An unreadable number leaves the field as it was, and a repeated key overwrites the earlier
    // value.
    if (auto bytes = kib_value(line.substr(colon + 1))) *field = *bytes;
  }
  return info;
}

MemoryInfo read_memory_info() {
  auto text = read_file("/proc/meminfo");
  if (!text) return {};
  return parse_meminfo(*text);
}

}  // namespace quorin::platform::system
