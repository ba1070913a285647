// Muting the default sink of a real PulseAudio daemon: scripts/test starts one (its
// microphone pipe is QUORIN_TEST_MIC_FIFO) with a null sink as the default speaker. Tests
// that touch that sink take turns on the daemon's lock file, as the microphone tests do.
#include "platform/audio/pulse_output_mute.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/desktop.h"
#include "support/test_env.h"
#include "volume_control/recording_mute.h"

namespace quorin::volume_control {
namespace {

using Strings = std::vector<std::string>;

// Returns pactl's raw answer with its trailing newline, so the tests compare with "Mute: yes\n" as
// a whole. The exit code is not looked at: a failing pactl shows only as text that differs from
// the expected line.
std::string sink_mute() { return test::run_captured({"pactl", "get-sink-mute", "@DEFAULT_SINK@"}).output; }

// An ASSERT_ macro returns from the function it stands in, so this helper has to be void; its
// failure is recorded, but the calling test body runs on.
void set_sink_mute(bool muted) {
  ASSERT_EQ(test::run_captured({"pactl", "set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"}).exit_code, 0);
}

class PulseOutputMuteTest : public ::testing::Test {
 protected:
  // gtest calls TearDown even after a skip or a fatal failure here, so lock_fd_ stays at -1 until
  // the lock file is open.
  void SetUp() override {
    const char* fifo = std::getenv("QUORIN_TEST_MIC_FIFO");
    if (!fifo) GTEST_SKIP() << "no test PulseAudio daemon: QUORIN_TEST_MIC_FIFO is unset (scripts/test starts one)";
    // O_CLOEXEC keeps the descriptor out of the pactl children: a flock lock belongs to the open
    // file, and a child that inherited it could hold the lock past our close.
    lock_fd_ = ::open((std::string(fifo) + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    // Blocks until another holder lets go; the lock then covers the whole test, up to the close in
    // TearDown.
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    // The sink and the flags both outlive a single test, so each test starts from an unmuted sink
    // and cleared flags.
    set_sink_mute(false);
    mute_flags().saved_mute_state = false;
    mute_flags().muted_by_app = false;
  }

  void TearDown() override {
    if (lock_fd_ < 0) return;
    // The sink is unmuted while the lock is still held; after the close, another test may already
    // be relying on its state.
    set_sink_mute(false);
    ::close(lock_fd_);
  }

  int lock_fd_ = -1;
  platform::audio::PulseOutputMute output_;
};

TEST_F(PulseOutputMuteTest, TheSinkIsMutedWhileRecordingAndUnmutedAfter) {
  test::LogCapture log;
  ASSERT_TRUE(mute_system_output_in_thread(output_));
  // Read straight after the call returns: the mute has to be in force by then, not merely under
  // way on another thread.
  EXPECT_EQ(sink_mute(), "Mute: yes\n");

  ASSERT_TRUE(undo_recording_mute(output_));
  EXPECT_EQ(sink_mute(), "Mute: no\n");
  EXPECT_EQ(log.messages(), (Strings{"录音开始，已静音系统声音", "录音结束，已恢复系统音量状态: 正常"}));
}

TEST_F(PulseOutputMuteTest, APreMutedSinkStaysMuted) {
  set_sink_mute(true);
  test::LogCapture log;
  ASSERT_TRUE(mute_system_output_in_thread(output_));
  // Undoing succeeds although there is nothing to undo: the sink was muted beforehand, so it stays
  // muted and only the skip message is logged.
  ASSERT_TRUE(undo_recording_mute(output_));
  EXPECT_EQ(sink_mute(), "Mute: yes\n");
  EXPECT_EQ(log.messages(), Strings{"系统已处于静音状态，跳过静音操作"});
}

// Points this process's PulseAudio clients at `server` while it lives.
class ScopedPulseServer {
 public:
  explicit ScopedPulseServer(const std::string& server) {
    // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
    // means the variable was unset, which the destructor restores with unsetenv rather than with
    // an empty value.
    if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
    ::setenv("PULSE_SERVER", server.c_str(), 1);
  }
  ~ScopedPulseServer() {
    if (saved_)
      ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    else
      ::unsetenv("PULSE_SERVER");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PulseOutputMuteServerTest, NoServerMeansNoMasterSession) {
  test::TempHome home;
  // Nothing listens at this path in the fresh temporary home, so connecting fails.
  ScopedPulseServer dead("unix:" + (home.home() / "dead.socket").string());
  platform::audio::PulseOutputMute output;

  auto muted = mute_system_output_in_thread(output);

  ASSERT_FALSE(muted);
  EXPECT_EQ(muted.error(), "无法获取 master 音频会话");
  // A failed mute must not claim the sink as muted by the app.
  EXPECT_FALSE(mute_flags().muted_by_app);
}

TEST(PulseOutputMuteServerTest, AServerWithoutSinksHasNoMasterSession) {
  // A daemon of this test's own that loads nothing but its socket.
  test::TempHome home;
  const auto dir = home.home();
  std::filesystem::create_directories(dir / "runtime");
  test::write_text(dir / "empty.pa", "load-module module-native-protocol-unix socket=" + (dir / "native").string() +
                                         " auth-anonymous=1\n");
  const test::Environment env{{"HOME", dir.string()},
                              {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                              {"XDG_CONFIG_HOME", dir.string()},
                              {"PULSE_RUNTIME_PATH", (dir / "runtime").string()},
                              {"PULSE_STATE_PATH", dir.string()},
                              // No session bus at all (not even one found through the X
                              // display): the run's own daemon already holds the bus name.
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                              {"DISPLAY", ""}};
  auto daemon = test::ChildProcess::start(
      {"pulseaudio", "-n", "-F", (dir / "empty.pa").string(), "--daemonize=no", "--system=false", "--exit-idle-time=-1",
       "--use-pid-file=no", "--log-target=file:" + (dir / "daemon.log").string()},
      env);
  ASSERT_TRUE(daemon);
  const std::string server = "unix:" + (dir / "native").string();
  bool up = false;
  // At most 200 tries with 100 ms between them, so about 20 seconds plus the time pactl itself
  // takes.
  for (int i = 0; i < 200 && !up; ++i) {
    up = test::run_captured({"pactl", "info"}, {{"PULSE_SERVER", server}}).exit_code == 0;
    if (!up) ::usleep(100'000);
  }
  ASSERT_TRUE(up) << "the private PulseAudio daemon did not start:\n"
                  << (std::filesystem::exists(dir / "daemon.log") ? test::read_text(dir / "daemon.log") : "");
  ScopedPulseServer empty(server);
  platform::audio::PulseOutputMute output;

  // Opens the endpoint directly, without the mute step. A reachable server with no sink gives the
  // same error as an unreachable one.
  auto endpoint = output.open_default_output();

  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error(), "无法获取 master 音频会话");
}

}  // namespace
}  // namespace quorin::volume_control
