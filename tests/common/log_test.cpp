#include "common/log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin {
namespace {

TEST(LogTest, LineFormat) {
  const std::string line = logging::format_line(logging::Level::Info, "quorin_lib", "应用版本: 1.4.2");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[quorin_lib\] 应用版本: 1\.4\.2)")))
      << line;
  EXPECT_NE(logging::format_line(logging::Level::Warn, "t", "m").find("[WARN][t] m"), std::string::npos);
  EXPECT_NE(logging::format_line(logging::Level::Error, "t", "m").find("[ERROR][t] m"), std::string::npos);
}

TEST(LogTest, FilterDropsDebugAtInfo) {
  test::LogCapture capture(logging::Level::Info);
  logging::debug("t", "hidden");
  logging::info("t", "shown");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"shown"});
}

// The file is begun anew only when it is strictly larger than 10,000,000 bytes.
TEST(LogTest, SizeRuleAtStart) {
  test::TempHome home;
  struct Case {
    std::uintmax_t old_size;
    bool replaced;
  };
  for (const Case& c : {Case{10'000'001, true}, Case{10'000'000, false}}) {
    const auto path = home.home() / "logs" / "Quorin.log";
    std::filesystem::create_directories(path.parent_path());
    {
      std::ofstream(path, std::ios::trunc) << std::string(c.old_size, 'x');
    }
    logging::set_stdout_enabled(false);
    logging::init(path);
    logging::info("quorin_lib", "line");
    logging::shutdown();
    logging::set_stdout_enabled(true);
    const auto size = std::filesystem::file_size(path);
    const std::string tail = test::read_text(path).substr(c.replaced ? 0 : c.old_size);
    EXPECT_EQ(size, (c.replaced ? 0 : c.old_size) + tail.size()) << c.old_size;
    EXPECT_NE(tail.find("[INFO][quorin_lib] line\n"), std::string::npos) << c.old_size;
    EXPECT_EQ(tail.front(), '[') << c.old_size;
  }
}

// The file holds dictated text: only its owner may read it, also one an older run left open
// to others.
TEST(LogTest, FileIsPrivate) {
  test::TempHome home;
  const auto path = home.home() / "logs" / "Quorin.log";
  for (const bool existing : {false, true}) {
    using std::filesystem::perms;
    if (existing) {
      std::filesystem::permissions(path,
                                   perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    }
    logging::set_stdout_enabled(false);
    logging::init(path);
    logging::info("quorin_lib", "line");
    logging::shutdown();
    logging::set_stdout_enabled(true);
    const auto perms = std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << existing;
  }
  // The second start appended to the file of the first.
  const std::string text = test::read_text(path);
  EXPECT_NE(text.find("] line\n"), text.rfind("] line\n"));
}

// Lines are put out by the log's own thread: they reach the file without a flush, in the
// order they were logged, and an Error line (with every line before it) is there by the
// time its call returns.
TEST(LogTest, LinesReachTheFileInOrderAndErrorsAtOnce) {
  test::TempHome home;
  const auto path = home.home() / "logs" / "Quorin.log";
  logging::set_stdout_enabled(false);
  logging::init(path);
  for (int i = 0; i < 50; ++i) logging::info("quorin_lib", fmt::format("line {}", i));
  logging::error("quorin_lib", "failed");
  const std::string at_error = test::read_text(path);
  logging::info("quorin_lib", "after");
  std::string later;
  for (int i = 0; i < 500 && later.find("] after\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = test::read_text(path);
  }
  logging::shutdown();
  logging::set_stdout_enabled(true);

  EXPECT_NE(at_error.find("[ERROR][quorin_lib] failed\n"), std::string::npos);
  size_t at = 0;
  for (int i = 0; i < 50; ++i) {
    const size_t next = at_error.find(fmt::format("] line {}\n", i), at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }
  EXPECT_LT(at, at_error.find("] failed\n"));
  EXPECT_NE(later.find("[INFO][quorin_lib] after\n"), std::string::npos);
}

// Threads that log at once, faster than the writer puts the lines out: every line reaches the
// file once, whole, each thread's in the order it logged them.
TEST(LogTest, LinesOfManyThreadsArriveWholeAndInOrder) {
  test::TempHome home;
  const auto path = home.home() / "logs" / "Quorin.log";
  logging::set_stdout_enabled(false);
  logging::init(path);
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logging::info("quorin_lib", fmt::format("thread {} line {}", t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  // An error line is put out at once, with every line before it.
  logging::error("quorin_lib", "end");
  std::string text = test::read_text(path);
  logging::shutdown();
  logging::set_stdout_enabled(true);

  const std::string last = "[ERROR][quorin_lib] end\n";
  ASSERT_TRUE(text.ends_with(last));
  text.resize(text.size() - last.size());
  text.resize(text.rfind('\n') + 1);  // the stamp of the error line
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t body = line.find("] thread ");
    ASSERT_NE(body, std::string::npos) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + body, "] thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]) << line;
    ++next[t];
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// Lines logged just before the process ends are in the file: at a normal exit, and when it
// crashes.
TEST(LogTest, NoLineIsLostWhenTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is this program started anew. Under AddressSanitizer its own handlers would
  // take the fatal signals that the log's crash handler passes on and end the child with
  // status 1; without them the child ends as a release build does. Other builds ignore this.
  std::string asan_options = "handle_segv=0:handle_abort=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) asan_options = std::string(options) + ":" + asan_options;
  const test::ScopedEnv sanitizer("ASAN_OPTIONS", asan_options);
  struct Case {
    const char* name;
    void (*end)();
    bool crash;
  };
  const Case cases[] = {
      {"exit", [] { std::exit(0); }, false},
      {"abort", [] { std::abort(); }, true},
      {"segfault", [] { std::raise(SIGSEGV); }, true},
  };
  for (const Case& c : cases) {
    // The child runs this test again from its start: the path must not depend on the run.
    const auto path = std::filesystem::path(testing::TempDir()) / (std::string("quorin_log_end_") + c.name + ".log");
    std::filesystem::remove(path);
    const auto run = [&] {
      logging::set_stdout_enabled(false);
      logging::init(path);
      for (int i = 0; i < 2000; ++i) logging::info("quorin_lib", fmt::format("line {}", i));
      c.end();
    };
    if (c.crash) {
      EXPECT_EXIT(run(), testing::KilledBySignal(c.name == std::string("abort") ? SIGABRT : SIGSEGV), "") << c.name;
    } else {
      EXPECT_EXIT(run(), testing::ExitedWithCode(0), "") << c.name;
    }
    const std::string text = test::read_text(path);
    EXPECT_NE(text.find("] line 0\n"), std::string::npos) << c.name;
    EXPECT_NE(text.find("] line 1999\n"), std::string::npos) << c.name;
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace quorin
