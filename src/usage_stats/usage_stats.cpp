/*
 * Keeps usage counters for the current day and for all time in a JSON file, which is read afresh
 * for each operation instead of being held in memory. Recording and querying share one path: find
 * the file, take the lock, load, and restart the day if its date differs. Recording then adds to
 * both sets of counters, saves, and sends the summary as an event after the lock is released. A
 * query saves only when it has restarted the day. Load problems turn into default values, while
 * save problems are returned to the caller.
 */
#include "usage_stats/usage_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/unicode.h"

namespace quorin::usage_stats {
namespace {

// The recording job and the command each read, change and rewrite the whole file; one
// lock keeps a day reset and an addition from overwriting each other, and keeps two
// writers off the shared temporary file.
std::mutex& file_mutex() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static std::mutex m;
  return m;
}

// Counters stop at the largest value instead of wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  // The test subtracts first because a + b could already have wrapped. With a = max - 1 and b = 3,
  // a is greater than max - 3, so the result is max; the plain sum would be 1.
  return a > max - b ? max : a + b;
}

std::expected<UsageTotals, std::string> read_totals(const Json& value) {
  UsageTotals t;
  JsonObjectReader r(value, "UsageTotals");
  r.optional("time_saved_sec", t.time_saved_sec)
      .optional("total_chars", t.total_chars)
      .optional("corrections", t.corrections);
  if (!r.ok()) return std::unexpected(r.error());
  return t;
}

std::expected<UsageToday, std::string> read_today(const Json& value) {
  UsageToday t;
  JsonObjectReader r(value, "UsageToday");
  // A missing date fails the whole parse, and load_usage_stats then falls back to defaults for the
  // totals as well. A blank date is handled there separately.
  r.required("date", t.date)
      .optional("time_saved_sec", t.time_saved_sec)
      .optional("total_chars", t.total_chars)
      .optional("corrections", t.corrections);
  if (!r.ok()) return std::unexpected(r.error());
  return t;
}

// A day dated otherwise than `today` starts again at 0; the totals never reset. True when
// the day was reset.
bool start_new_day_if_needed(UsageStats& stats, std::string_view today) {
  // The dates are only compared for equality, so a system clock set back by a day resets the
  // counters just as the next day does.
  if (stats.today.date == today) return false;
  stats.today = UsageToday{std::string(today), 0.0, 0, 0};
  return true;
}

}  // namespace

UsageStats default_usage_stats(std::string today) {
  UsageStats s;
  s.today.date = std::move(today);
  return s;
}

Json to_json(const UsageStats& stats) {
  Json totals = Json::object();
  totals["time_saved_sec"] = stats.totals.time_saved_sec;
  totals["total_chars"] = stats.totals.total_chars;
  totals["corrections"] = stats.totals.corrections;
  Json today = Json::object();
  today["date"] = stats.today.date;
  today["time_saved_sec"] = stats.today.time_saved_sec;
  today["total_chars"] = stats.today.total_chars;
  today["corrections"] = stats.today.corrections;
  Json out = Json::object();
  out["totals"] = std::move(totals);
  out["today"] = std::move(today);
  return out;
}

// Works in two stages: the outer object must hold both sections, then each section goes through
// its own reader. The first error ends the parse, so one bad section rejects the whole text and no
// half-filled result gets out.
std::expected<UsageStats, std::string> parse_usage_stats(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  Json totals_json;
  Json today_json;
  JsonObjectReader r(*doc, "UsageStats");
  r.required("totals", totals_json).required("today", today_json);
  if (!r.ok()) return std::unexpected(r.error());
  auto totals = read_totals(totals_json);
  if (!totals) return std::unexpected(totals.error());
  auto today = read_today(today_json);
  if (!today) return std::unexpected(today.error());
  return UsageStats{*totals, std::move(*today)};
}

Json usage_summary(const UsageStats& stats) {
  Json out = Json::object();
  out["today_sec"] = stats.today.time_saved_sec;
  out["total_sec"] = stats.totals.time_saved_sec;
  out["today_chars"] = stats.today.total_chars;
  out["total_chars"] = stats.totals.total_chars;
  out["today_corrections"] = stats.today.corrections;
  out["total_corrections"] = stats.totals.corrections;
  return out;
}

std::string today_date_string() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  // strftime returns the number of characters written without the terminating null, which gives
  // the string its exact length; a four-digit year takes 10 of the 32 bytes.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

UsageStats load_usage_stats(const std::filesystem::path& path, std::string_view today) {
  std::error_code ec;
  // With the error_code overload a failed lookup also yields false instead of throwing, so it
  // takes the same silent path to the defaults as a missing file.
  if (!std::filesystem::exists(path, ec)) return default_usage_stats(std::string(today));
  auto text = read_utf8_file(path);
  if (!text) {
    logging::warn(kLogTarget, fmt::format("[使用统计] 读取配置文件失败: {}, 使用默认值", text.error()));
    return default_usage_stats(std::string(today));
  }
  auto stats = parse_usage_stats(*text);
  if (!stats) {
    logging::warn(kLogTarget, fmt::format("[使用统计] 解析配置文件失败: {}, 使用默认值", stats.error()));
    return default_usage_stats(std::string(today));
  }
  // Filling in the date here makes the following start_new_day_if_needed see an equal day, which
  // is why the day's counters survive.
  if (unicode::trim(stats->today.date).empty()) stats->today.date = std::string(today);
  return std::move(*stats);
}

UsageStats load_usage_stats(const std::filesystem::path& path) { return load_usage_stats(path, today_date_string()); }

std::expected<void, std::string> save_usage_stats(const std::filesystem::path& path, const UsageStats& stats) {
  const auto dir = path.parent_path();
  // A bare file name has an empty parent path, and there is then no folder to create. For a folder
  // that already exists, create_directories reports no error.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("创建配置目录失败: " + io_error_text(ec));
  }
  std::string body;
  try {
    // The text is complete before the file is touched, so an exception while building it leaves
    // the stored statistics as they were.
    body = to_pretty_json(to_json(stats));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("序列化统计失败: {}", e.what()));
  }
  return replace_via_temporary(path, body, "替换统计文件失败: ");
}

std::expected<void, std::string> record_usage(AppHandle& app, uint32_t speech_secs, uint32_t chars,
                                              uint32_t corrections, std::string_view today) {
  auto path = app_data_path(kFileName);
  if (!path) return std::unexpected(path.error());

  // Declared outside the locked block so that the event can be sent after the lock is released.
  // The mutex is not recursive, so a listener that queried the statistics on this same thread
  // during the emit would otherwise deadlock.
  Json summary;
  {
    std::lock_guard lock(file_mutex());
    UsageStats stats = load_usage_stats(*path, today);
    // Has to come before the additions, or the new counts would be added to an old day and then
    // wiped. The result is ignored because the file is saved below in either case.
    start_new_day_if_needed(stats, today);

    // Time saved is 2.2 times the speaking time: 10 seconds of speech add 22 seconds to both the
    // day and the totals.
    double saved = static_cast<double>(speech_secs) * 2.2;
    if (!std::isfinite(saved) || !(saved > 0.0)) saved = 0.0;
    stats.today.time_saved_sec += saved;
    stats.totals.time_saved_sec += saved;
    stats.today.total_chars = saturating_add(stats.today.total_chars, chars);
    stats.totals.total_chars = saturating_add(stats.totals.total_chars, chars);
    stats.today.corrections = saturating_add(stats.today.corrections, corrections);
    stats.totals.corrections = saturating_add(stats.totals.corrections, corrections);

    // A failed save returns before the event, so listeners are not told of counts that were not
    // stored.
    if (auto saved_file = save_usage_stats(*path, stats); !saved_file) return std::unexpected(saved_file.error());
    summary = usage_summary(stats);
  }
  app.emit(kStatsUpdatedEvent, summary);
  return {};
}

std::expected<void, std::string> record_usage(AppHandle& app, uint32_t speech_secs, uint32_t chars,
                                              uint32_t corrections) {
  return record_usage(app, speech_secs, chars, corrections, today_date_string());
}

std::expected<Json, std::string> get_usage_stats(std::string_view today) {
  auto path = app_data_path(kFileName);
  if (!path) return std::unexpected(path.error());

  std::lock_guard lock(file_mutex());
  UsageStats stats = load_usage_stats(*path, today);
  // A query on the same day writes nothing. When the day has changed, the reset must be saved
  // first, and a failed save fails the query.
  if (start_new_day_if_needed(stats, today)) {
    if (auto saved = save_usage_stats(*path, stats); !saved) return std::unexpected(saved.error());
  }
  return usage_summary(stats);
}

std::expected<Json, std::string> get_usage_stats() { return get_usage_stats(today_date_string()); }

}  // namespace quorin::usage_stats
