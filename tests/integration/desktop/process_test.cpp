#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "fixtures/silent_server.h"
#include "support/test_env.h"

extern char** environ;

namespace quorin {
namespace {

pid_t start_quorin() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(QUORIN_BINARY), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid, QUORIN_BINARY, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Ends a started program that a failed assertion left running, so no test leaves a
// process behind.
struct Reaper {
  std::vector<pid_t> pids;
  ~Reaper() {
    for (pid_t pid : pids) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;  // already reaped or ended
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool wait_for_log(const std::filesystem::path& log, const std::string& fragment) {
  for (int i = 0; i < 500; ++i) {
    if (test::read_text(log).find(fragment) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The real program: start lines, one instance, clean exit on a signal.
TEST(ProcessTest, StartsOnceAndEndsCleanly) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "the program needs an X display (scripts/test starts Xvfb)";
  test::TempHome home;
  // A fresh HOME has no models; the download must fail at once rather than reach the public hub.
  ::setenv("QUOR_MODEL_HUB_URL", "http://127.0.0.1:9", 1);
  const auto log = home.data_dir() / "logs" / "Quorin.log";
  Reaper reaper;
  pid_t first = start_quorin();
  ASSERT_GT(first, 0);
  reaper.pids.push_back(first);
  ASSERT_TRUE(wait_for_log(log, "应用版本: 1.4.2")) << test::read_text(log);

  const std::string text = test::read_text(log);
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[quorin_lib\] ==================== 应用启动 ====================\n)"
                       R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[quorin_lib\] 应用版本: 1\.4\.2\n)")))
      << text;

  pid_t second = start_quorin();
  ASSERT_GT(second, 0);
  reaper.pids.push_back(second);
  EXPECT_EQ(wait_exit(second, std::chrono::seconds(10)), 0);
  EXPECT_TRUE(wait_for_log(log, "检测到应用已在运行，将显示现有窗口"));
  EXPECT_EQ(test::read_text(log).find("应用启动", text.find("应用启动") + 1), std::string::npos)
      << "the second launch must not start the application";

  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, std::chrono::seconds(10)), 0);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "quorin.sock"));
  const auto perms = std::filesystem::status(home.data_dir() / "quorin.lock").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Quitting while the first-run download waits on a hub that never answers: a second launch
// and the end signal are both done within a second, and the download is not reported as
// failed.
TEST(ProcessTest, QuitsAtOnceDuringAStalledDownload) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "the program needs an X display (scripts/test starts Xvfb)";
  test::TempHome home;
  test::SilentServer hub;
  ::setenv("QUOR_MODEL_HUB_URL", hub.root().c_str(), 1);
  const auto log = home.data_dir() / "logs" / "Quorin.log";
  Reaper reaper;
  pid_t first = start_quorin();
  ASSERT_GT(first, 0);
  reaper.pids.push_back(first);
  ASSERT_TRUE(wait_for_log(log, "下载 URL: " + hub.root())) << test::read_text(log);

  pid_t second = start_quorin();
  ASSERT_GT(second, 0);
  reaper.pids.push_back(second);
  EXPECT_EQ(wait_exit(second, std::chrono::milliseconds(1000)), 0);

  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, std::chrono::milliseconds(1000)), 0);
  const std::string text = test::read_text(log);
  for (const char* failure : {"下载失败", "❌", "[ERROR]", "[WARN]"})
    EXPECT_EQ(text.find(failure), std::string::npos) << failure << "\n" << text;
}

}  // namespace
}  // namespace quorin
