#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

// The program's one log facade. Lines read
//   [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message
// in local time. Info and above go to standard output and to the log file.
namespace quorin::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// Opens (or starts anew when larger than kMaxFileBytes) the log file and sets the filter.
// Without a call, lines go to standard output only.
void init(const std::filesystem::path& file, Level filter = Level::Info);

// Closes the file and restores the default filter; used by tests.
void shutdown();

inline constexpr std::uintmax_t kMaxFileBytes = 10'000'000;

void set_filter(Level filter);
bool enabled(Level level);
void set_stdout_enabled(bool enabled);

// Formats one line, without the line feed.
std::string format_line(Level level, std::string_view target, std::string_view message);

void write(Level level, std::string_view target, std::string_view message);

// Every line that passes the filter is also handed to a capture hook (tests read lines from it).
using Capture = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture(Capture capture);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) {
  if (enabled(Level::Debug)) write(Level::Debug, target, message);
}
inline void trace(std::string_view target, std::string_view message) {
  if (enabled(Level::Trace)) write(Level::Trace, target, message);
}

}  // namespace quorin::logging
