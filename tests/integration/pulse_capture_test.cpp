// Capture against a real PulseAudio daemon. scripts/test starts one whose default source
// is a pipe (QUORIN_TEST_MIC_FIFO, 16-bit little-endian at QUORIN_TEST_MIC_RATE with
// QUORIN_TEST_MIC_CHANNELS); these tests speak into it with espeak-ng. Without that daemon
// they are skipped; the no-daemon cases always run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "application.h"
#include "settings/ui_settings.h"
#include "lib.h"
#include "platform/audio/pulse_audio_input.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/capture/audio_capture.h"
#include "transcribe/capture/persistent_audio.h"

namespace quorin::transcribe {
namespace {

using namespace std::chrono_literals;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs a command (its standard output into `out` when given); true when it exits with 0.
bool run(const std::vector<std::string>& argv, const std::filesystem::path& out = {}) {
  return test::run_program(argv, out) == 0;
}

// The command's standard output without the final line feed, or nothing when it fails.
std::optional<std::string> run_output(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
  if (!run(argv, scratch)) return std::nullopt;
  auto out = test::read_text(scratch);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::uint32_t env_number(const char* name) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

size_t buffered(capture::SampleBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  return buffer.samples.size();
}

// Waits (without judging the time it takes) until the buffer holds `count` samples.
void wait_for_samples(capture::SampleBuffer& buffer, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (buffered(buffer) < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

class RealMicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* fifo = std::getenv("QUORIN_TEST_MIC_FIFO");
    if (!fifo) GTEST_SKIP() << "no test PulseAudio daemon: QUORIN_TEST_MIC_FIFO is unset (scripts/test starts one)";
    fifo_ = fifo;
    rate_ = env_number("QUORIN_TEST_MIC_RATE");
    channels_ = env_number("QUORIN_TEST_MIC_CHANNELS");
    ASSERT_GT(rate_, 0u);
    ASSERT_GT(channels_, 0u);
    if (!platform::audio::default_host().default_input_device())
      GTEST_SKIP() << "no PulseAudio daemon reachable (PULSE_SERVER=" << (std::getenv("PULSE_SERVER") ?: "") << ")";

    // Every test hears everything written into the one pipe: take turns.
    lock_fd_ = ::open((fifo_ + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    drain_pipe();

    const auto wav = home_.home() / "speech.wav";
    const auto raw = home_.home() / "speech.raw";
    ASSERT_TRUE(run({"espeak-ng", "-v", "cmn", "-s", "230", "-w", wav.string(), "麦克风测试"}));
    std::vector<std::string> sox{"sox", "-V1", wav.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L",
                                 "-r", std::to_string(rate_), raw.string(), "remix", "1"};
    for (std::uint32_t c = 1; c < channels_; ++c) sox.push_back("0");  // only the first channel speaks
    for (const char* effect : {"pad", "0", "2", "trim", "0", "1.7"}) sox.push_back(effect);
    ASSERT_TRUE(run(sox));
    clip_ = test::read_text(raw);
    ASSERT_EQ(clip_.size(), static_cast<size_t>(rate_ * 17 / 10) * channels_ * 2);
    for (size_t i = 0; i < clip_.size(); i += 2 * channels_) {
      std::int16_t s;
      std::memcpy(&s, clip_.data() + i, 2);
      expected_.push_back(static_cast<float>(s) / 32767.0f);
    }
  }

  void TearDown() override {
    capture::close_persistent_audio();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // Bytes that an interrupted run left in the pipe would reach the next recording.
  void drain_pipe() {
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char scratch[65536];
    while (::read(fd, scratch, sizeof scratch) > 0) {
    }
    ::close(fd);
  }

  void write_to_pipe(const std::string& fifo, const std::string& bytes) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  void speak() { write_to_pipe(fifo_, clip_); }

  void expect_the_clip(const capture::RecordedAudio& recorded) {
    EXPECT_EQ(recorded.sample_rate, rate_);
    const long period = static_cast<long>(rate_ * platform::audio::kPulsePeriodMs / 1000);
    EXPECT_LE(std::labs(static_cast<long>(recorded.samples.size()) - static_cast<long>(expected_.size())), period);
    const size_t n = std::min(recorded.samples.size(), expected_.size());
    size_t differing = 0;
    for (size_t i = 0; i < n; ++i) differing += std::fabs(recorded.samples[i] - expected_[i]) > 1e-6f;
    EXPECT_EQ(differing, 0u);
  }

  test::TempHome home_;
  std::string fifo_;
  std::uint32_t rate_ = 0;
  std::uint32_t channels_ = 0;
  int lock_fd_ = -1;
  std::string clip_;
  std::vector<float> expected_;
};

TEST_F(RealMicrophoneTest, CaptureReturnsTheSpokenClip) {
  auto capture = capture::start_capture();
  ASSERT_TRUE(capture) << capture.error();
  auto buffer = capture->buffer;
  speak();
  wait_for_samples(*buffer, expected_.size());
  expect_the_clip(capture::stop_capture(std::move(*capture)));

  // The stream is closed: what a second listener hears in full never reaches it.
  auto witness = capture::start_capture();
  ASSERT_TRUE(witness) << witness.error();
  speak();
  wait_for_samples(*witness->buffer, expected_.size());
  EXPECT_EQ(buffered(*buffer), 0u);
  capture::stop_capture(std::move(*witness));
}

TEST_F(RealMicrophoneTest, PersistentStreamReturnsTheSpokenClip) {
  ASSERT_TRUE(capture::init_persistent_audio());
  ASSERT_TRUE(capture::is_persistent_audio_running());
  ASSERT_TRUE(capture::start_persistent_collecting());
  // A second listener on the same source shows when the clip has been delivered.
  auto witness = capture::start_capture();
  ASSERT_TRUE(witness) << witness.error();
  speak();
  wait_for_samples(*witness->buffer, expected_.size());
  std::this_thread::sleep_for(200ms);
  auto recorded = capture::stop_persistent_collecting();
  ASSERT_TRUE(recorded) << recorded.error();
  expect_the_clip(*recorded);
  capture::stop_capture(std::move(*witness));

  // Idle again: the stream stays open and keeps nothing.
  ASSERT_TRUE(capture::is_persistent_audio_running());
  EXPECT_EQ(capture::stop_persistent_collecting().error(), "录音数据为空");
}

// The default source is recorded at its own format: 16-bit integer and 32-bit float, in
// either byte order, come through unchanged; every other format is refused.
TEST_F(RealMicrophoneTest, SourceFormats) {
  struct Case {
    const char* format;
    bool supported;
  };
  const Case cases[] = {{"s16be", true},  {"float32le", true}, {"float32be", true},
                        {"s24le", false}, {"s32le", false},    {"u8", false}};
  const auto scratch = home_.home() / "pactl.out";
  const auto original = run_output({"pactl", "get-default-source"}, scratch);
  ASSERT_TRUE(original);

  std::vector<std::int16_t> ramp;
  for (int i = 0; i < 4000; ++i) ramp.push_back(static_cast<std::int16_t>((i % 200 - 100) * 300));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string name = std::string("quorin_format_") + c.format;
    const auto fifo = home_.home() / (name + ".fifo");
    auto module = run_output({"pactl", "load-module", "module-pipe-source", "source_name=" + name,
                              "file=" + fifo.string(), std::string("format=") + c.format, "rate=8000", "channels=1"},
                             scratch);
    ASSERT_TRUE(module);
    struct Restore {
      std::string module;
      std::string source;
      ~Restore() {
        run({"pactl", "set-default-source", source});
        run({"pactl", "unload-module", module});
      }
    } restore{*module, *original};
    ASSERT_TRUE(run({"pactl", "set-default-source", name}));

    auto capture = capture::start_capture();
    if (!c.supported) {
      ASSERT_FALSE(capture);
      EXPECT_EQ(capture.error(), "当前平台的采样格式暂不受支持");
      continue;
    }
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->sample_rate, 8000u);
    const bool big_endian = std::string(c.format).ends_with("be");
    const bool is_float = std::string(c.format).starts_with("float");
    std::string bytes;
    std::vector<float> expected;
    for (std::int16_t v : ramp) {
      const float f = static_cast<float>(v) / 32767.0f;
      expected.push_back(f);
      unsigned char raw[4];
      size_t width = 2;
      if (is_float) {
        std::memcpy(raw, &f, 4);
        width = 4;
      } else {
        std::memcpy(raw, &v, 2);
      }
      if (big_endian) std::reverse(raw, raw + width);
      bytes.append(reinterpret_cast<char*>(raw), width);
    }
    auto buffer = capture->buffer;
    write_to_pipe(fifo.string(), bytes);
    wait_for_samples(*buffer, expected.size());
    EXPECT_EQ(capture::stop_capture(std::move(*capture)).samples, expected);
  }
}

TEST_F(RealMicrophoneTest, StartUpOpensThePersistentStreamWhenKeptAlive) {
  settings::UiSettings ui;
  ui.keep_microphone_alive = true;
  ASSERT_TRUE(settings::save_ui_settings(ui));
  test::LogCapture log;
  Application app;
  ASSERT_TRUE(setup_app(app));
  EXPECT_TRUE(capture::is_persistent_audio_running());
  EXPECT_TRUE(log.contains("常驻麦克风已开启，开始初始化..."));
  EXPECT_TRUE(log.contains("常驻音频流初始化完成"));
  EXPECT_EQ(log.count_containing("常驻麦克风初始化失败"), 0u);
}

TEST(NoSoundServerTest, StartUpFallsBackToPerRecordingCapture) {
  for (const bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive);
    test::TempHome home;
    ScopedEnv server("PULSE_SERVER", "unix:" + (home.home() / "no-such-socket").string());
    capture::close_persistent_audio();
    settings::UiSettings ui;
    ui.keep_microphone_alive = keep_alive;
    ASSERT_TRUE(settings::save_ui_settings(ui));
    test::LogCapture log;
    Application app;
    ASSERT_TRUE(setup_app(app));  // the start goes on
    EXPECT_FALSE(capture::is_persistent_audio_running());
    std::vector<logging::Level> levels;
    for (const auto& line : log.lines())
      if (line.target == "quorin_lib" && line.message.starts_with("常驻麦克风")) {
        levels.push_back(line.level);
        EXPECT_TRUE(line.message == "常驻麦克风已开启，开始初始化..." ||
                    line.message == "常驻麦克风初始化失败，回退到传统模式: 未找到默认音频输入设备")
            << line.message;
      }
    if (keep_alive) EXPECT_EQ(levels, (std::vector<logging::Level>{logging::Level::Info, logging::Level::Warn}));
    else EXPECT_TRUE(levels.empty());
  }
}

TEST(NoSoundServerTest, StartingFailsWithoutHanging) {
  test::TempHome home;
  ScopedEnv server("PULSE_SERVER", "unix:" + (home.home() / "no-such-socket").string());
  capture::close_persistent_audio();
  auto capture = capture::start_capture();
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "未找到默认音频输入设备");
  auto persistent = capture::init_persistent_audio();
  ASSERT_FALSE(persistent);
  EXPECT_EQ(persistent.error(), "未找到默认音频输入设备");
  EXPECT_FALSE(capture::is_persistent_audio_running());
}

// A server that accepts the connection and then never answers must not hang the start.
TEST(NoSoundServerTest, SilentServerTimesOut) {
  test::TempHome home;
  const auto path = home.home() / "silent-socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ScopedEnv server("PULSE_SERVER", "unix:" + path.string());
  auto capture = capture::start_capture();
  ::close(fd);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "未找到默认音频输入设备");
}

}  // namespace
}  // namespace quorin::transcribe
