#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/silent_server.h"
#include "support/desktop.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"

extern char** environ;

namespace quorin {
namespace {

using test::ScopedEnv;

// Starts the program with `args`; its standard error goes to `errors` when one is named.
pid_t start_quorin(const std::vector<std::string>& args = {}, const std::string& errors = {}) {
  pid_t pid = 0;
  std::vector<char*> argv{const_cast<char*>(QUORIN_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!errors.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawn(&pid, QUORIN_BINARY, &actions, nullptr, argv.data(), environ);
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

// The class of every window of `pid` that has one, from xprop's `WM_CLASS(STRING) =
// "instance", "class"`.
std::vector<std::string> window_classes(pid_t pid) {
  std::vector<std::string> classes;
  const auto windows = test::run_captured({"xdotool", "search", "--all", "--pid", std::to_string(pid)});
  std::istringstream ids(windows.output);
  static const std::regex kClass(R"re(WM_CLASS\(STRING\) = "[^"]*", "([^"]*)")re");
  for (std::string id; std::getline(ids, id);) {
    const auto prop = test::run_captured({"xprop", "-id", id, "WM_CLASS"});
    std::smatch m;
    if (std::regex_search(prop.output, m, kClass)) classes.push_back(m[1]);
  }
  return classes;
}

// The class named by the menu entry's StartupWMClass, by which docks and task bars match
// the program's windows to the entry.
std::string menu_entry_window_class() {
  const std::string entry = test::read_text(QUORIN_DESKTOP_ENTRY);
  std::smatch m;
  if (!std::regex_search(entry, m, std::regex(R"((^|\n)StartupWMClass=([^\n]+))"))) return {};
  return m[2];
}

// The real program: start lines, windows of the menu entry's class, one instance, clean
// exit on a signal.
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

  const std::string wm_class = menu_entry_window_class();
  ASSERT_FALSE(wm_class.empty()) << QUORIN_DESKTOP_ENTRY;
  // The four windows exist on the display from the start, hidden ones unmapped.
  std::vector<std::string> classes;
  for (int i = 0; i < 250 && classes.size() < 4; ++i) {
    classes = window_classes(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_GE(classes.size(), 4u);
  for (const auto& c : classes) EXPECT_EQ(c, wm_class);

  const std::string text = test::read_text(log);
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[quorin_lib\] ==================== 应用启动 ====================\n)"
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
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// `--toggle` tells the running instance to toggle the recording as its hotkey would, and shows
// no window; with no instance running it starts nothing and says so.
TEST(ProcessTest, ToggleReachesTheRunningInstance) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "the program needs an X display (scripts/test starts Xvfb)";
  test::TempHome home;
  ::setenv("QUOR_MODEL_HUB_URL", "http://127.0.0.1:9", 1);
  const auto log = home.data_dir() / "logs" / "Quorin.log";
  const std::string errors = (home.home() / "toggle-errors.txt").string();
  Reaper reaper;

  pid_t alone = start_quorin({"--toggle"}, errors);
  ASSERT_GT(alone, 0);
  reaper.pids.push_back(alone);
  EXPECT_NE(wait_exit(alone, std::chrono::seconds(10)), 0);
  EXPECT_EQ(test::read_text(errors), "error while running quorin application: --toggle: Quorin is not running\n");
  EXPECT_EQ(test::read_text(log).find("应用启动"), std::string::npos) << "--toggle alone must start nothing";

  pid_t first = start_quorin();
  ASSERT_GT(first, 0);
  reaper.pids.push_back(first);
  ASSERT_TRUE(wait_for_log(log, "应用版本: 1.4.2")) << test::read_text(log);

  pid_t toggle = start_quorin({"--toggle"}, errors);
  ASSERT_GT(toggle, 0);
  reaper.pids.push_back(toggle);
  EXPECT_EQ(wait_exit(toggle, std::chrono::seconds(10)), 0);
  EXPECT_TRUE(wait_for_log(log, "[Toggle模式] 快捷键触发: ")) << test::read_text(log);
  const std::string text = test::read_text(log);
  EXPECT_EQ(text.find("检测到应用已在运行，将显示现有窗口"), std::string::npos) << text;
  EXPECT_EQ(text.find("应用启动", text.find("应用启动") + 1), std::string::npos)
      << "the toggling launch must not start the application";

  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, std::chrono::seconds(10)), 0);
}

// A ui_settings.json nested far too deep is read as a broken one: the program starts on the
// defaults, says why, and ends cleanly.
TEST(ProcessTest, StartsWithASettingsFileNestedTooDeep) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "the program needs an X display (scripts/test starts Xvfb)";
  test::TempHome home;
  ::setenv("QUOR_MODEL_HUB_URL", "http://127.0.0.1:9", 1);
  test::write_text(home.data_dir() / "ui_settings.json",
                   "{\"x\":" + std::string(60'000, '[') + std::string(60'000, ']') + ",\"y\":1}");
  const auto log = home.data_dir() / "logs" / "Quorin.log";
  Reaper reaper;
  pid_t pid = start_quorin();
  ASSERT_GT(pid, 0);
  reaper.pids.push_back(pid);
  EXPECT_TRUE(wait_for_log(log, "应用版本: 1.4.2")) << test::read_text(log);
  EXPECT_TRUE(wait_for_log(log, "[UI配置] 解析配置文件失败: recursion limit exceeded at line 1 column 133, 使用默认值"))
      << test::read_text(log);
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(10)), 0);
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

// A Unix socket bound at `path`, not yet listening; -1 on failure.
int bind_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The program's window titled `name` on the X display, as xdotool finds it.
bool has_x_window(pid_t pid, const std::string& name, const std::filesystem::path& scratch) {
  for (int i = 0; i < 250; ++i) {
    if (test::run_program({"xdotool", "search", "--all", "--pid", std::to_string(pid), "--name", "^" + name + "$"},
                          scratch) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return false;
}

// On a Wayland session the program still runs on X11 (through XWayland): with GDK_BACKEND
// unset and WAYLAND_DISPLAY naming a socket, it opens its windows on DISPLAY, whether that
// socket refuses connections or would never answer.
TEST(ProcessTest, StartsOnX11WhereAWaylandDisplayIsNamed) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "the program needs an X display (scripts/test starts Xvfb)";
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "a socket that never answers" : "a dead socket");
    test::TempHome home;
    ::setenv("QUOR_MODEL_HUB_URL", "http://127.0.0.1:9", 1);
    const auto runtime = home.home() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Listening, a connection waits for ever for the compositor's first reply; closed, it is refused.
    int socket = bind_socket(runtime / "wayland-9");
    ASSERT_GE(socket, 0) << std::strerror(errno);
    if (listening) {
      ASSERT_EQ(::listen(socket, 8), 0);
    } else {
      ::close(socket);
      socket = -1;
    }
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-9");
    ScopedEnv backend("GDK_BACKEND", std::nullopt);

    const auto log = home.data_dir() / "logs" / "Quorin.log";
    Reaper reaper;
    pid_t pid = start_quorin();
    ASSERT_GT(pid, 0);
    reaper.pids.push_back(pid);
    EXPECT_TRUE(wait_for_log(log, "应用版本: 1.4.2")) << test::read_text(log);
    EXPECT_TRUE(has_x_window(pid, "Quorin", home.home() / "xdotool.out")) << "the widget window on the X display";
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(10)), 0);
    if (socket >= 0) ::close(socket);
  }
}

}  // namespace
}  // namespace quorin
