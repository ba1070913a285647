#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/log.h"
#include "support/test_env.h"

namespace quorin {
namespace {

TEST(LogTest, LineFormat) {
  const std::string line = logging::format_line(logging::Level::Info, "quorin_lib", "应用版本: 1.4.2");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[quorin_lib\] 应用版本: 1\.4\.2)")))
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
    { std::ofstream(path, std::ios::trunc) << std::string(c.old_size, 'x'); }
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

}  // namespace
}  // namespace quorin
