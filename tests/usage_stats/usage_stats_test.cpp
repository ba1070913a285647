/*
 * Checks that usage figures, meaning time saved, characters and corrections, are added up, kept on
 * disk, reset on a new day and announced to the application. Recording follows load, day reset,
 * add, save, then a "stats-updated" event, and the tests look at both ends of that path: the JSON
 * file and the events caught by FakeApp. Reading follows the same load and reset but writes only
 * when the day has changed. Each test builds its own TempHome before it touches the statistics,
 * because the file's location comes from the environment. Most calls pass a fixed day, so results
 * don't depend on the clock.
 */
#include "usage_stats/usage_stats.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "core/dispatcher.h"
#include "support/fake_app.h"
#include "support/test_env.h"
#include "usage_stats/usage_stats_commands.h"

namespace quorin::usage_stats {
namespace {

namespace fs = std::filesystem;

// The day is handed to the functions under test as text in the same form the file stores, so a day
// change is tested by storing a different string.
constexpr const char* kToday = "2026-12-16";
constexpr const char* kYesterday = "2026-12-15";
// Counters are unsigned 64-bit, so one step past this value would wrap round to 0 unless the
// addition is capped.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Must be the same path that record_usage and get_usage_stats work out for themselves. Tests that
// plant or reread a file rely on that match.
fs::path stats_file(const test::TempHome& home) { return home.data_dir() / "usage_stats.json"; }

// The tests compare dumped text, so key order and number type matter as much as the values. The
// seconds are doubles so that a whole number prints as 22.0 and not 22, even when a caller passes
// a plain 0.
Json summary_of(double today_sec, double total_sec, uint64_t today_chars, uint64_t total_chars,
                uint64_t today_corrections, uint64_t total_corrections) {
  Json j = Json::object();
  j["today_sec"] = today_sec;
  j["total_sec"] = total_sec;
  j["today_chars"] = today_chars;
  j["total_chars"] = total_chars;
  j["today_corrections"] = today_corrections;
  j["total_corrections"] = total_corrections;
  return j;
}

// Keeps only the statistics events, in the order they were sent, so a count of them isn't
// disturbed by other events the app may receive.
std::vector<test::EmittedEvent> stats_events(const test::FakeApp& app) {
  std::vector<test::EmittedEvent> out;
  for (auto& e : app.events())
    if (e.event == "stats-updated") out.push_back(e);
  return out;
}

// The data folder is created first because a test may plant its file before any code under test
// has had a reason to make the folder.
void write_stats(const test::TempHome& home, const std::string& text) {
  fs::create_directories(home.data_dir());
  test::write_text(stats_file(home), text);
}

// With no file to start from, the day and the totals must come out equal: 10 seconds of speech
// give 22.0 seconds saved in both.
TEST(UsageStatsRecordTest, FirstRecordingWritesFileAndAnnouncesSummary) {
  test::TempHome home;
  test::FakeApp app;
  ASSERT_TRUE(record_usage(app, 10, 35, 2, kToday));

  const Json expected = summary_of(22.0, 22.0, 35, 35, 2, 2);
  auto events = stats_events(app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].label.has_value());
  EXPECT_EQ(events[0].payload.dump(), expected.dump());
  // Pins the exact text a listener receives, including the key order and the decimal in 22.0.
  EXPECT_EQ(
      to_compact_json(events[0].payload),
      R"({"today_sec":22.0,"total_sec":22.0,"today_chars":35,"total_chars":35,"today_corrections":2,"total_corrections":2})");

  // Pins the stored layout byte for byte: two-space indentation, totals before today, and no
  // newline after the last brace.
  EXPECT_EQ(test::read_text(stats_file(home)),
            "{\n"
            "  \"totals\": {\n"
            "    \"time_saved_sec\": 22.0,\n"
            "    \"total_chars\": 35,\n"
            "    \"corrections\": 2\n"
            "  },\n"
            "  \"today\": {\n"
            "    \"date\": \"2026-12-16\",\n"
            "    \"time_saved_sec\": 22.0,\n"
            "    \"total_chars\": 35,\n"
            "    \"corrections\": 2\n"
            "  }\n"
            "}");
  // The save goes through a neighbouring .tmp file, which must have been moved onto the target and
  // not copied.
  EXPECT_FALSE(fs::exists(home.data_dir() / "usage_stats.json.tmp"));
}

// The totals always grow from the stored figures, while the day's figures grow only if the stored
// day is the current one.
TEST(UsageStatsRecordTest, AddsToStoredFiguresAcrossDays) {
  struct Case {
    const char* name;
    const char* stored_date;
    uint32_t speech_secs, chars, corrections;
    Json expected;
  };
  const std::string stored_body = R"({"totals":{"time_saved_sec":100.5,"total_chars":1000,"corrections":7},
    "today":{"date":"DATE","time_saved_sec":11.0,"total_chars":50,"corrections":1}})";
  // Five seconds of speech add 11.0. On the same day that gives 11.0 + 11.0 = 22.0 for the day and
  // 100.5 + 11.0 = 111.5 in total. With yesterday's file the day restarts at 0 and ends at 11.0,
  // but the total is still 111.5.
  const Case cases[] = {
      {"same day adds to both", kToday, 5, 20, 1, summary_of(22.0, 111.5, 70, 1020, 2, 8)},
      {"yesterday resets the day first", kYesterday, 5, 20, 1, summary_of(11.0, 111.5, 20, 1020, 1, 8)},
      {"zero speech adds no time", kToday, 0, 3, 0, summary_of(11.0, 100.5, 53, 1003, 1, 7)},
      {"zero speech on a new day", kYesterday, 0, 3, 2, summary_of(0.0, 100.5, 3, 1003, 2, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    test::FakeApp app;
    std::string body = stored_body;
    // The search is case-sensitive, so it finds the uppercase placeholder and skips the "date" key
    // before it.
    body.replace(body.find("DATE"), 4, c.stored_date);
    write_stats(home, body);

    ASSERT_TRUE(record_usage(app, c.speech_secs, c.chars, c.corrections, kToday));
    auto events = stats_events(app);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), c.expected.dump());

    // Rereading the file shows that what was saved equals what was announced.
    auto reread = load_usage_stats(stats_file(home), kToday);
    EXPECT_EQ(reread.today.date, kToday);
    EXPECT_EQ(usage_summary(reread).dump(), c.expected.dump());
  }
}

TEST(UsageStatsRecordTest, CountersStopAtTheLargestValue) {
  test::TempHome home;
  test::FakeApp app;
  // Doubled braces are literal braces to fmt. The limits are crossed over: total characters and
  // the day's corrections start at the maximum, the other two one below it, so both a full counter
  // and a nearly full one are tested in each group.
  write_stats(home, fmt::format(R"({{"totals":{{"total_chars":{0},"corrections":{1}}},
      "today":{{"date":"{2}","total_chars":{1},"corrections":{0}}}}})",
                                kMax, kMax - 1, kToday));
  // The character count is close to the top of 32 bits, and either addition would wrap a counter
  // that isn't capped.
  ASSERT_TRUE(record_usage(app, 1, 4'000'000'000u, 5, kToday));
  auto stats = load_usage_stats(stats_file(home), kToday);
  EXPECT_EQ(stats.totals.total_chars, kMax);
  EXPECT_EQ(stats.totals.corrections, kMax);
  EXPECT_EQ(stats.today.total_chars, kMax);
  EXPECT_EQ(stats.today.corrections, kMax);
}

TEST(UsageStatsRecordTest, FailedSaveIsReportedAndSendsNoEvent) {
  test::TempHome home;
  test::FakeApp app;
  // A folder full of content where the file should be cannot be replaced.
  fs::create_directories(stats_file(home) / "keep");
  auto result = record_usage(app, 10, 35, 2, kToday);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("替换统计文件失败: ")) << result.error();
  // The event comes after a successful save, so listeners are not shown figures that failed to
  // reach the disk.
  EXPECT_TRUE(stats_events(app).empty());
}

TEST(UsageStatsRecordTest, MissingDataFolderIsTheFailure) {
  test::TempHome home;
  test::FakeApp app;
  // The data folder's parent is a plain file, so the folder cannot be created.
  const fs::path blocker = home.home() / "not-a-dir";
  test::write_text(blocker, "x");
  // Set after TempHome, so it overrides that folder. The test works because the data folder is
  // looked up at each call and not remembered.
  setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  auto result = record_usage(app, 1, 1, 1, kToday);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("创建应用数据目录失败: ")) << result.error();
  EXPECT_TRUE(stats_events(app).empty());

  Dispatcher d(app);
  register_commands(d);
  auto answer = d.call("get_usage_stats");
  EXPECT_FALSE(answer.ok);
  // The error arrives as a JSON string, so it is decoded first; the raw answer begins with a
  // quotation mark and would not match the prefix.
  auto value = parse_json_strict(answer.json);
  ASSERT_TRUE(value && value->is_string()) << answer.json;
  EXPECT_TRUE(value->get<std::string>().starts_with("创建应用数据目录失败: "));
}

// Each recording is a load, change and save of one file. If two overlapped, the later save would
// erase the earlier one's figures and the sums below would fall short.
TEST(UsageStatsRecordTest, ConcurrentRecordingsAndReadsLoseNothing) {
  test::TempHome home;
  test::FakeApp app;
  constexpr int kThreads = 6;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(record_usage(app, 5, 3, 1, kToday));
        EXPECT_TRUE(get_usage_stats(kToday));
      }
    });
  }
  // All threads must finish before the file is read and before app, which they hold by reference,
  // goes away.
  for (auto& th : threads) th.join();
  auto stats = load_usage_stats(stats_file(home), kToday);
  // 6 threads of 20 recordings make 120, so the expected sums are 360 characters, 120 corrections
  // and 1320.0 seconds.
  EXPECT_EQ(stats.totals.total_chars, 3u * kThreads * kEach);
  EXPECT_EQ(stats.today.corrections, 1u * kThreads * kEach);
  EXPECT_DOUBLE_EQ(stats.totals.time_saved_sec, 11.0 * kThreads * kEach);
  EXPECT_EQ(stats_events(app).size(), static_cast<size_t>(kThreads * kEach));
}

TEST(UsageStatsGetTest, MissingFileGivesZerosWithoutWriting) {
  test::TempHome home;
  auto summary = get_usage_stats(kToday);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->dump(), summary_of(0.0, 0.0, 0, 0, 0, 0).dump());
  // Defaults already carry the current day, so there is no reset to store and a plain read leaves
  // the disk untouched.
  EXPECT_FALSE(fs::exists(stats_file(home)));
}

// The day is compared for difference, not for age: a stored day in the future is reset just like a
// past one. Totals survive in either case.
TEST(UsageStatsGetTest, NewDayResetsTheDayAndRewritesOnlyThen) {
  const std::string body_tpl =
      R"({"totals":{"time_saved_sec":44.0,"total_chars":70,"corrections":3},"today":{"date":"DATE","time_saved_sec":22.0,"total_chars":35,"corrections":2}})";
  struct Case {
    const char* name;
    const char* stored_date;
    Json expected;
    bool rewritten;
  };
  const Case cases[] = {
      {"today's file", kToday, summary_of(22.0, 44.0, 35, 70, 2, 3), false},
      {"yesterday's file", kYesterday, summary_of(0.0, 44.0, 0, 70, 0, 3), true},
      {"a later date also starts over", "2027-01-01", summary_of(0.0, 44.0, 0, 70, 0, 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    std::string body = body_tpl;
    body.replace(body.find("DATE"), 4, c.stored_date);
    write_stats(home, body);

    auto summary = get_usage_stats(kToday);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->dump(), c.expected.dump());
    const std::string after = test::read_text(stats_file(home));
    if (c.rewritten) {
      // Parsed without passing a day, so the date checked next is the one really written in the
      // file.
      auto reread = parse_usage_stats(after);
      ASSERT_TRUE(reread);
      EXPECT_EQ(reread->today.date, kToday);
      EXPECT_EQ(usage_summary(*reread).dump(), c.expected.dump());
    } else {
      // The planted text is on one line, while a save writes indented text, so even a rewrite with
      // equal figures would show up here.
      EXPECT_EQ(after, body);
    }
  }
}

TEST(UsageStatsGetTest, CommandAnswersTheSummary) {
  test::TempHome home;
  test::FakeApp app;
  // The command is called without a date and uses the real one, so the recording must too; under
  // the fixed day the day's figures would be reset to 0.
  ASSERT_TRUE(record_usage(app, 10, 35, 2));  // today's real date
  Dispatcher d(app);
  register_commands(d);
  auto answer = d.call("get_usage_stats");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(
      answer.json,
      R"({"today_sec":22.0,"total_sec":22.0,"today_chars":35,"total_chars":35,"today_corrections":2,"total_corrections":2})");
}

TEST(UsageStatsLoadTest, ReadingRules) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<Json> expected;        // none: the defaults
    const char* warning;                 // expected warning prefix, or null
  };
  // Absent counters read as 0 and unknown keys are skipped, but `today` and its `date` are
  // required. A bad record is dropped whole: the case without `today` loses its total of 5 as
  // well. A blank date is filled with the current day and keeps its counter of 9. Invalid UTF-8 is
  // reported as a read failure, not a parse failure.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, nullptr},
      {"full record",
       R"({"totals":{"time_saved_sec":1.5,"total_chars":2,"corrections":3},"today":{"date":"2026-12-16","time_saved_sec":0.5,"total_chars":1,"corrections":1}})",
       summary_of(0.5, 1.5, 1, 2, 1, 3), nullptr},
      {"day without corrections", R"({"totals":{},"today":{"date":"2026-12-16","total_chars":4}})",
       summary_of(0.0, 0.0, 4, 0, 0, 0), nullptr},
      {"unknown keys ignored", R"({"extra":1,"totals":{"x":true},"today":{"date":"2026-12-16","y":[]}})",
       summary_of(0.0, 0.0, 0, 0, 0, 0), nullptr},
      {"integer seconds accepted",
       R"({"totals":{"time_saved_sec":7},"today":{"date":"2026-12-16","time_saved_sec":7}})",
       summary_of(7.0, 7.0, 0, 0, 0, 0), nullptr},
      {"blank date keeps the day's counters", R"({"totals":{},"today":{"date":"  ","total_chars":9}})",
       summary_of(0.0, 0.0, 9, 0, 0, 0), nullptr},
      {"no today", R"({"totals":{"total_chars":5}})", std::nullopt,
       "[使用统计] 解析配置文件失败: missing field `today`"},
      {"no date", R"({"totals":{},"today":{"total_chars":5}})", std::nullopt,
       "[使用统计] 解析配置文件失败: missing field `date`"},
      {"negative counter", R"({"totals":{"total_chars":-1},"today":{"date":"2026-12-16"}})", std::nullopt,
       "[使用统计] 解析配置文件失败: "},
      {"truncated text", R"({"totals":{"total_chars":1},"tod)", std::nullopt, "[使用统计] 解析配置文件失败: "},
      {"empty file", "", std::nullopt, "[使用统计] 解析配置文件失败: "},
      {"not an object", "[]", std::nullopt, "[使用统计] 解析配置文件失败: "},
      {"invalid UTF-8", std::string("{\"totals\":{},\"today\":{\"date\":\"\xff\"}}"), std::nullopt,
       "[使用统计] 读取配置文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    test::LogCapture logs;
    // An empty string still creates an empty file, which warns; only a case with no content leaves
    // the file missing, which is silent.
    if (c.content) write_stats(home, *c.content);
    auto stats = load_usage_stats(stats_file(home), kToday);
    EXPECT_EQ(stats.today.date, kToday);
    EXPECT_EQ(usage_summary(stats).dump(), c.expected.value_or(summary_of(0, 0, 0, 0, 0, 0)).dump());
    std::vector<test::LogCapture::Line> warnings;
    for (auto& l : logs.lines())
      if (l.level == logging::Level::Warn) warnings.push_back(l);
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].target, "quorin_lib::usage_stats");
      // Only the two ends of the message are fixed, leaving the error detail between them free to
      // vary.
      EXPECT_TRUE(warnings[0].message.starts_with(c.warning)) << warnings[0].message;
      EXPECT_TRUE(warnings[0].message.ends_with(", 使用默认值")) << warnings[0].message;
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(UsageStatsLoadTest, UnreadablePathWarnsAndGivesDefaults) {
  test::TempHome home;
  test::LogCapture logs;
  fs::create_directories(stats_file(home));  // a folder cannot be read as a file
  auto stats = load_usage_stats(stats_file(home), kToday);
  // The read failure is not passed to the caller; it shows only as zeros and one warning.
  EXPECT_EQ(usage_summary(stats).dump(), summary_of(0, 0, 0, 0, 0, 0).dump());
  EXPECT_EQ(logs.count_containing("[使用统计] 读取配置文件失败: "), 1u);
}

TEST(UsageStatsSaveTest, ReplacesTargetThroughTemporaryFile) {
  test::TempHome home;
  UsageStats stats = default_usage_stats(kToday);
  stats.totals.total_chars = 12;

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*prepare)(const fs::path& target);
  };
  const Case cases[] = {
      {"new file in a missing folder", [](const fs::path&) {}},
      {"existing file",
       [](const fs::path& t) {
         fs::create_directories(t.parent_path());
         test::write_text(t, "old");
       }},
      {"stale temporary file",
       [](const fs::path& t) {
         fs::create_directories(t.parent_path());
         // Longer than the new text on purpose: if the temporary file were not emptied before
         // writing, the leftover characters would make the parse below fail.
         test::write_text(fs::path(t.string() + ".tmp"), std::string(4096, 'z'));
       }},
      // The first rename cannot replace a folder; removing it lets the second one succeed.
      {"empty folder in the way", [](const fs::path& t) { fs::create_directories(t); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered folder, so nothing left by one can help or block the next.
    // The save itself has to create the missing parents in the first case.
    const fs::path target = home.home() / fmt::format("case{}", n++) / "nested" / "usage_stats.json";
    c.prepare(target);
    ASSERT_TRUE(save_usage_stats(target, stats));
    auto reread = parse_usage_stats(test::read_text(target));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->totals.total_chars, 12u);
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  }
}

// Goes through the steps of a save that can fail, each with its own message: making the folder,
// replacing the target and creating the temporary file.
TEST(UsageStatsSaveTest, Failures) {
  test::TempHome home;
  const UsageStats stats = default_usage_stats(kToday);

  const fs::path file_parent = home.home() / "plain";
  test::write_text(file_parent, "x");
  auto no_dir = save_usage_stats(file_parent / "sub" / "usage_stats.json", stats);
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("创建配置目录失败: ")) << no_dir.error();

  const fs::path busy = home.home() / "busy" / "usage_stats.json";
  // The child makes the folder non-empty, so it can be neither replaced by the rename nor removed
  // for a second try.
  fs::create_directories(busy / "child");
  auto no_replace = save_usage_stats(busy, stats);
  ASSERT_FALSE(no_replace);
  EXPECT_TRUE(no_replace.error().starts_with("替换统计文件失败: ")) << no_replace.error();
  // The figures stay in the temporary file.
  auto kept = parse_usage_stats(test::read_text(busy.string() + ".tmp"));
  EXPECT_TRUE(kept);

  const fs::path tmp_blocked = home.home() / "blocked" / "usage_stats.json";
  // A folder on the temporary file's own path stops the save before the target is touched.
  fs::create_directories(fs::path(tmp_blocked.string() + ".tmp") / "child");
  auto no_tmp = save_usage_stats(tmp_blocked, stats);
  ASSERT_FALSE(no_tmp);
  EXPECT_TRUE(no_tmp.error().starts_with("创建临时文件失败: ")) << no_tmp.error();
}

TEST(UsageStatsDateTest, TodayIsLocalIsoDate) {
  // regex_match must cover the whole string, so extra text such as a time would fail. Only the
  // shape is checked, not that the digits form a real or current day.
  EXPECT_TRUE(std::regex_match(today_date_string(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
}

}  // namespace
}  // namespace quorin::usage_stats
