// The system pieces of the media decoding: a program run to its end with its outputs, and
// the machine's memory.
#include <gtest/gtest.h>

#include "platform/system/memory_info.h"
#include "platform/system/process_run.h"

namespace quorin::platform::system {
namespace {

TEST(RunAndCaptureTest, BothOutputsAndTheExitStatus) {
  auto run = run_and_capture("sh", {"-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->success);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->stdout_text, "to out");
  EXPECT_EQ(run->stderr_text, "to err");

  // Large outputs on both streams at once do not stall the child.
  auto big = run_and_capture("sh", {"-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"});
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->success);
  EXPECT_EQ(big->stdout_text.size(), 1000000u);
  EXPECT_EQ(big->stderr_text.size(), 1000000u);

  // Standard input is empty, and an argument is never split or read by a shell.
  auto quiet = run_and_capture("cat", {});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->success);
  EXPECT_EQ(quiet->stdout_text, "");
  auto one = run_and_capture("printf", {"%s|", "a b;$(echo no)"});
  EXPECT_EQ(one->stdout_text, "a b;$(echo no)|");

  auto killed = run_and_capture("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success);
  EXPECT_EQ(killed->exit_code, -1);

  auto missing = run_and_capture("quorin-no-such-program", {"-version"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(MemoryInfoTest, TotalAndAvailableFromProcMeminfo) {
  EXPECT_EQ(parse_meminfo("MemTotal:       24682120 kB\nMemFree:         7701292 kB\nMemAvailable:   20204436 kB\n"),
            (MemoryInfo{24682120ull * 1024, 20204436ull * 1024}));
  EXPECT_EQ(parse_meminfo("MemTotal: 1024 kB\n"), (MemoryInfo{1024 * 1024, 0}));
  EXPECT_EQ(parse_meminfo("MemTotal: lots\nnonsense\n"), (MemoryInfo{}));
  EXPECT_EQ(parse_meminfo(""), (MemoryInfo{}));
  const MemoryInfo here = read_memory_info();
  EXPECT_GT(here.total_bytes, 0u);
  EXPECT_LE(here.available_bytes, here.total_bytes);
}

}  // namespace
}  // namespace quorin::platform::system
