// Capture against a real PulseAudio daemon. scripts/test starts one whose default source
// is a pipe (QUORIN_TEST_MIC_FIFO, 16-bit little-endian at QUORIN_TEST_MIC_RATE with
// QUORIN_TEST_MIC_CHANNELS); these tests speak into it, or into a 32-bit pipe source they
// load and make the default, with espeak-ng. Without that daemon they are skipped; the
// no-daemon cases always run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/application.h"
#include "devices.h"
#include "lib.h"
#include "platform/audio/pulse_audio_input.h"
#include "settings/ui_settings.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/capture/audio_capture.h"
#include "transcribe/capture/persistent_audio.h"

namespace quorin::transcribe {
namespace {

using test::ScopedEnv;

using namespace std::chrono_literals;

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

// A pipe source loaded into the test daemon and made the default microphone while it lives.
class PipeSource {
 public:
  // Empty `module` when loading failed.
  PipeSource(const std::string& name, const std::filesystem::path& fifo, const std::string& format, std::uint32_t rate,
             std::uint32_t channels, const std::filesystem::path& scratch) {
    const auto original = run_output({"pactl", "get-default-source"}, scratch);
    auto module =
        run_output({"pactl", "load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo.string(),
                    "format=" + format, "rate=" + std::to_string(rate), "channels=" + std::to_string(channels)},
                   scratch);
    if (!original || !module) return;
    original_ = *original;
    module_ = *module;
    if (!run({"pactl", "set-default-source", name})) module_.clear();
  }
  ~PipeSource() {
    if (!original_.empty()) run({"pactl", "set-default-source", original_});
    if (!module_.empty()) run({"pactl", "unload-module", module_});
  }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  bool loaded() const { return !module_.empty(); }

 private:
  std::string original_;
  std::string module_;
};

// The sample format of the default microphone: the daemon's own 16-bit pipe, or a 32-bit
// one that the test loads in its place.
struct MicrophoneFormat {
  const char* name;
  int bits;
};

void PrintTo(const MicrophoneFormat& format, std::ostream* out) { *out << format.name; }

class RealMicrophoneTest : public ::testing::Test {
 protected:
  virtual MicrophoneFormat format() const { return {"s16le", 16}; }

  void SetUp() override {
    const char* fifo = std::getenv("QUORIN_TEST_MIC_FIFO");
    if (!fifo) GTEST_SKIP() << "no test PulseAudio daemon: QUORIN_TEST_MIC_FIFO is unset (scripts/test starts one)";
    fifo_ = fifo;
    lock_path_ = fifo_ + ".lock";
    rate_ = env_number("QUORIN_TEST_MIC_RATE");
    channels_ = env_number("QUORIN_TEST_MIC_CHANNELS");
    ASSERT_GT(rate_, 0u);
    ASSERT_GT(channels_, 0u);
    if (!microphone_.default_input_device())
      GTEST_SKIP() << "no PulseAudio daemon reachable (PULSE_SERVER=" << (std::getenv("PULSE_SERVER") ?: "") << ")";

    // Every test hears everything written into the one pipe, and the default source is
    // shared: take turns.
    lock_fd_ = ::open(lock_path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    const int bits = format().bits;
    if (bits != 16) {
      const auto own_fifo = home_.home() / "microphone.fifo";
      source_.emplace("quorin_test_mic_" + std::string(format().name), own_fifo, "s" + std::to_string(bits) + "le",
                      rate_, channels_, home_.home() / "pactl.out");
      ASSERT_TRUE(source_->loaded());
      fifo_ = own_fifo.string();
    }
    drain_pipe();

    const auto wav = home_.home() / "speech.wav";
    const auto raw = home_.home() / "speech.raw";
    ASSERT_TRUE(run({"espeak-ng", "-v", "cmn", "-s", "230", "-w", wav.string(), "麦克风测试"}));
    std::vector<std::string> sox{
        "sox", "-V1", wav.string(),          "-t",         "raw",   "-e", "signed-integer", "-b", std::to_string(bits),
        "-L",  "-r",  std::to_string(rate_), raw.string(), "remix", "1"};
    for (std::uint32_t c = 1; c < channels_; ++c) sox.push_back("0");  // only the first channel speaks
    for (const char* effect : {"pad", "0", "2", "trim", "0", "1.7"}) sox.push_back(effect);
    ASSERT_TRUE(run(sox));
    clip_ = test::read_text(raw);
    const size_t width = static_cast<size_t>(bits / 8);
    ASSERT_EQ(clip_.size(), static_cast<size_t>(rate_ * 17 / 10) * channels_ * width);
    // The server hands every source over as float: integer samples over 2^(bits-1).
    for (size_t i = 0; i < clip_.size(); i += width * channels_) {
      std::int32_t s = 0;
      std::memcpy(reinterpret_cast<char*>(&s) + (4 - width), clip_.data() + i, width);
      expected_.push_back(static_cast<float>(static_cast<double>(s) / 2147483648.0));
    }
    ASSERT_GT(std::count_if(expected_.begin(), expected_.end(), [](float v) { return std::fabs(v) > 0.01f; }), 100);
  }

  void TearDown() override {
    capture::close_persistent_audio();
    source_.reset();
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
  platform::audio::PulseAudioHost microphone_;
  std::string fifo_;
  std::string lock_path_;
  std::optional<PipeSource> source_;
  std::uint32_t rate_ = 0;
  std::uint32_t channels_ = 0;
  int lock_fd_ = -1;
  std::string clip_;
  std::vector<float> expected_;
};

class SpokenClipTest : public RealMicrophoneTest, public ::testing::WithParamInterface<MicrophoneFormat> {
 protected:
  MicrophoneFormat format() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Formats, SpokenClipTest,
                         ::testing::Values(MicrophoneFormat{"s16le", 16}, MicrophoneFormat{"s32le", 32}),
                         [](const ::testing::TestParamInfo<MicrophoneFormat>& info) { return info.param.name; });

TEST_P(SpokenClipTest, CaptureReturnsTheSpokenClip) {
  auto capture = capture::start_capture(microphone_);
  ASSERT_TRUE(capture) << capture.error();
  auto buffer = capture->buffer;
  speak();
  wait_for_samples(*buffer, expected_.size());
  expect_the_clip(capture::stop_capture(std::move(*capture)));

  // The stream is closed: what a second listener hears in full never reaches it.
  auto witness = capture::start_capture(microphone_);
  ASSERT_TRUE(witness) << witness.error();
  speak();
  wait_for_samples(*witness->buffer, expected_.size());
  EXPECT_EQ(buffered(*buffer), 0u);
  capture::stop_capture(std::move(*witness));
}

TEST_P(SpokenClipTest, PersistentStreamReturnsTheSpokenClip) {
  ASSERT_TRUE(capture::init_persistent_audio(microphone_));
  ASSERT_TRUE(capture::is_persistent_audio_running());
  ASSERT_TRUE(capture::start_persistent_collecting());
  // A second listener on the same source shows when the clip has been delivered.
  auto witness = capture::start_capture(microphone_);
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

// Every sample format of a source records: the server hands it over as float at the
// source's own rate. Integer samples arrive over 2^(bits-1); float ones unchanged. (24-bit
// samples are tested in their 32-bit container: the pipe source of the test server reads
// in 4096-byte blocks and aborts on a packed 3-byte frame split between two of them.)
TEST_F(RealMicrophoneTest, SourceFormats) {
  struct Case {
    const char* format;
    int width;  // bytes per sample
    int shift;  // a 16-bit sample moved up into the format's range
    bool is_float;
    float tolerance;
  };
  const Case cases[] = {
      {"s16be", 2, 0, false, 1e-6f},   {"s24-32le", 4, 8, false, 1e-6f}, {"s24-32be", 4, 8, false, 1e-6f},
      {"s32le", 4, 16, false, 1e-6f},  {"s32be", 4, 16, false, 1e-6f},   {"float32le", 4, 0, true, 0.0f},
      {"float32be", 4, 0, true, 0.0f}, {"u8", 1, 0, false, 1.0f / 64},
  };
  std::vector<std::int16_t> ramp;
  for (int i = 0; i < 4000; ++i) ramp.push_back(static_cast<std::int16_t>((i % 200 - 100) * 300));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string name = std::string("quorin_format_") + c.format;
    const auto fifo = home_.home() / (name + ".fifo");
    PipeSource source(name, fifo, c.format, 8000, 1, home_.home() / "pactl.out");
    ASSERT_TRUE(source.loaded());

    auto capture = capture::start_capture(microphone_);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->sample_rate, 8000u);
    const bool big_endian = std::string(c.format).ends_with("be");
    std::string bytes;
    std::vector<float> expected;
    for (std::int16_t v : ramp) {
      unsigned char raw[4] = {};
      if (c.is_float) {
        const float f = static_cast<float>(v) / 32767.0f;
        expected.push_back(f);
        std::memcpy(raw, &f, 4);
      } else if (c.width == 1) {
        expected.push_back(static_cast<float>(v) / 32768.0f);
        raw[0] = static_cast<unsigned char>((v >> 8) + 128);
      } else {
        expected.push_back(static_cast<float>(v) / 32768.0f);
        const std::int32_t wide = static_cast<std::int32_t>(v) * (1 << c.shift);
        std::memcpy(raw, &wide, 4);  // little-endian host: the low bytes first
      }
      if (big_endian) std::reverse(raw, raw + c.width);
      bytes.append(reinterpret_cast<char*>(raw), static_cast<size_t>(c.width));
    }
    auto buffer = capture->buffer;
    write_to_pipe(fifo.string(), bytes);
    wait_for_samples(*buffer, expected.size());
    const auto recorded = capture::stop_capture(std::move(*capture)).samples;
    ASSERT_EQ(recorded.size(), expected.size());
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i) differing += std::fabs(recorded[i] - expected[i]) > c.tolerance;
    EXPECT_EQ(differing, 0u);
  }
}

TEST_F(RealMicrophoneTest, StartUpOpensThePersistentStreamWhenKeptAlive) {
  settings::UiSettings ui;
  ui.keep_microphone_alive = true;
  ASSERT_TRUE(settings::save_ui_settings(ui));
  test::LogCapture log;
  Application app(system_devices());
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
    Application app(system_devices());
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
    if (keep_alive)
      EXPECT_EQ(levels, (std::vector<logging::Level>{logging::Level::Info, logging::Level::Warn}));
    else
      EXPECT_TRUE(levels.empty());
  }
}

TEST(NoSoundServerTest, StartingFailsWithoutHanging) {
  test::TempHome home;
  ScopedEnv server("PULSE_SERVER", "unix:" + (home.home() / "no-such-socket").string());
  capture::close_persistent_audio();
  platform::audio::PulseAudioHost microphone;
  auto capture = capture::start_capture(microphone);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "未找到默认音频输入设备");
  auto persistent = capture::init_persistent_audio(microphone);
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
  platform::audio::PulseAudioHost microphone;
  auto capture = capture::start_capture(microphone);
  ::close(fd);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "未找到默认音频输入设备");
}

}  // namespace
}  // namespace quorin::transcribe
