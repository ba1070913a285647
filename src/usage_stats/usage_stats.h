#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/app_handle.h"
#include "core/dispatcher.h"

// What dictation has done for the user, for the current local day and for all time,
// kept in "usage_stats.json" in the application data folder.
namespace quorin::usage_stats {

inline constexpr const char* kLogTarget = "quorin_lib::usage_stats";
inline constexpr const char* kFileName = "usage_stats.json";
inline constexpr const char* kStatsUpdatedEvent = "stats-updated";

struct UsageTotals {
  double time_saved_sec = 0.0;
  uint64_t total_chars = 0;
  uint64_t corrections = 0;
};

struct UsageToday {
  std::string date;  // local date, "%Y-%m-%d"
  double time_saved_sec = 0.0;
  uint64_t total_chars = 0;
  uint64_t corrections = 0;
};

struct UsageStats {
  UsageTotals totals;
  UsageToday today;
};

// Every counter 0, the day dated `today`.
UsageStats default_usage_stats(std::string today);

// The file's form: {"totals": {...}, "today": {...}}, keys in their fixed order.
Json to_json(const UsageStats& stats);
// Reads the file's content; `totals`, `today` and its `date` are required, the numbers
// default to 0 and unknown keys are ignored.
std::expected<UsageStats, std::string> parse_usage_stats(std::string_view text);

// The flat view of the command and of "stats-updated": today_sec, total_sec,
// today_chars, total_chars, today_corrections, total_corrections.
Json usage_summary(const UsageStats& stats);

// Today's local date in the system's time zone, "%Y-%m-%d".
std::string today_date_string();

// Never fails: a missing file gives the defaults, an unreadable or unparsable one the
// defaults with a warning. A blank day date becomes `today`, keeping the day's counters.
UsageStats load_usage_stats(const std::filesystem::path& path, std::string_view today);
UsageStats load_usage_stats(const std::filesystem::path& path);

// Writes the whole file through "<name>.tmp" in the same folder and a rename.
std::expected<void, std::string> save_usage_stats(const std::filesystem::path& path, const UsageStats& stats);

// Adds one finished transcription (speaking time in whole seconds, code points, and
// replace-dictionary corrections), saves the file and sends "stats-updated".
std::expected<void, std::string> record_usage(AppHandle& app, uint32_t speech_secs, uint32_t chars,
                                              uint32_t corrections);
// The same with the day given, so that day changes can be driven from outside.
std::expected<void, std::string> record_usage(AppHandle& app, uint32_t speech_secs, uint32_t chars,
                                              uint32_t corrections, std::string_view today);

// The summary; on a new day the day's counters start again at 0 and the file is saved.
std::expected<Json, std::string> get_usage_stats();
std::expected<Json, std::string> get_usage_stats(std::string_view today);

}  // namespace quorin::usage_stats
