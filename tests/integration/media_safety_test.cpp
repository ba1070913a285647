// A media file reads only itself: no playlist, concat list, FIFO or odd name makes the
// decoding read another file, reach the network, hang or run a shell; the external repair
// gets its input as one argument and leaves no file behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "support/signed_in.h"
#include "support/test_env.h"
#include "transcribe/media/file_transcribe_command.h"
#include "transcribe/media/media_decoder.h"
#include "transcribe/media/media_files.h"
#include "transcribe/media/media_repair.h"

namespace quorin::transcribe::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A loopback TCP listener that counts the connections made to it.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that the accept loop in connections() ends once the queue is empty instead
    // of waiting for another client.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // The port was bound as 0, which lets the kernel pick a free one; getsockname reads back
    // which.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The kernel completes handshakes into the backlog without an accept, so connections made during
  // the decoding are still there to count afterwards. Each call empties the queue, so a second
  // call counts only newer ones.
  int connections() {
    int count = 0;
    for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) ::close(fd);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class MediaSafetyTest : public ::testing::Test {
 protected:
  MediaSafetyTest() {
    test::write_plain_token(home);
    fs::create_directories(bin());
  }

  fs::path file(const std::string& name) const { return home.home() / name; }
  fs::path bin() const { return home.home() / "bin"; }

  // A stand-in ffmpeg that writes each argument on a line of its log and answers with `body`.
  void stub_ffmpeg(const std::string& body) {
    // The log is appended to, so a version probe and the conversion after it end up in one list.
    // The quoted "$@" keeps an argument with spaces on one line, and the loop leaves the arguments
    // in place for `body`.
    test::write_text(bin() / "ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                           (home.home() / "ffmpeg.log").string() + "'; done\n" + body);
    fs::permissions(bin() / "ffmpeg", fs::perms::owner_all);
  }
  std::vector<std::string> ffmpeg_log() const {
    std::vector<std::string> lines;
    std::istringstream in(test::read_text(home.home() / "ffmpeg.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::expected<MediaTranscribeResult, CommandError> transcribe(const fs::path& path) {
    return transcribe_media_file_impl(app, path.string());
  }

  // Declared before the log and the app, so the folder outlives both.
  test::TempHome home;
  test::LogCapture log{logging::Level::Debug};
  test::FakeApp app;
};

TEST_F(MediaSafetyTest, AConcatListAndAPlaylistReadNothingElse) {
  Listener listener;
  // A playable target: if the list were followed, the decoding would find real audio and the
  // expected failure would not come.
  const fs::path real = test::media::write_wav(file("real.wav"), {}, test::media::sine(16000, 1000.0, 16000, 0.1));
  test::write_text(file("x.wav"), "ffconcat version 1.0\nfile '" + real.string() + "'\n");
  test::write_text(file("y.mkv"), fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n"
                                              "#EXTINF:10.0,\nhttp://127.0.0.1:{}/segment.ts\n#EXT-X-ENDLIST\n",
                                              listener.port()));
  for (const char* name : {"x.wav", "y.mkv"}) {
    auto result = transcribe(file(name));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, 4001) << name;
  }
  EXPECT_EQ(listener.connections(), 0);
}

TEST_F(MediaSafetyTest, AFifoIsRefusedInsteadOfWaitedFor) {
  ASSERT_EQ(::mkfifo(file("f.wav").c_str(), 0600), 0);
  stub_ffmpeg("exit 0\n");
  ScopedPath path(bin().string());
  // Started after PATH is set, so the environment does not change under the thread. The future is
  // also destroyed before `path`, and its destructor waits for the task, so PATH is restored only
  // once the decoding has ended.
  auto run = std::async(std::launch::async, [&] { return transcribe(file("f.wav")); });
  if (run.wait_for(30s) != std::future_status::ready) {
    // Let the reader go so that the test ends with its failure instead of hanging.
    ::close(::open(file("f.wav").c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "the decoding waited for the FIFO";
  }
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 4001);
  EXPECT_EQ(result.error().details, "无法打开文件 " + file("f.wav").string() + ": 不是普通文件");
  EXPECT_FALSE(fs::exists(home.home() / "ffmpeg.log"));  // not even the repair was asked
}

TEST_F(MediaSafetyTest, WithoutFfmpegACorruptFileWithAShellInItsNameFailsAndRunsNothing) {
  const fs::path corrupt = file("a b;$(touch p).mkv");
  // 4096 times the letter B is no media format, so the first decoding fails and the repair is
  // tried.
  test::write_text(corrupt, std::string(4096, '\x42'));
  ScopedPath path(bin().string());  // an empty folder: no ffmpeg
  auto result = transcribe(corrupt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 4001);
  EXPECT_TRUE(result.error().details->ends_with(" (系统工具修复也失败)")) << *result.error().details;
  EXPECT_TRUE(log.contains("[解码] ffmpeg 修复失败: 系统未安装 ffmpeg，无法自动修复文件"));
  EXPECT_FALSE(fs::exists(file("p")));
  // A shell started by the test would run `touch p` in the working directory, not in the home, so
  // both places are checked.
  EXPECT_FALSE(fs::exists("p"));
}

TEST_F(MediaSafetyTest, FfmpegGetsThePathAsOneArgumentAndItsFolderIsGoneAfterwards) {
  const fs::path corrupt = file("a b;$(touch p).mkv");
  test::write_text(corrupt, std::string(4096, '\x42'));
  const fs::path converted =
      test::media::write_wav(file("converted.wav"), {}, test::media::sine(8000, 1000.0, 16000, 0.1));
  // The stand-in converts by copying a 16 kHz WAV to its last argument.
  stub_ffmpeg("for last; do :; done\n[ \"$1\" = -version ] && exit 0\n/bin/cp '" + converted.string() +
              "' \"${last#file:}\"\n");
  ScopedPath path(bin().string());

  auto decoded = decode_audio_file(corrupt.string(), DecodeGuard{kBudgetCeiling});
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  // The corrupt file has no samples to give; 8000 is the length of converted.wav, so the result
  // came through the repair.
  EXPECT_EQ(decoded->samples.size(), 8000u);
  const std::vector<std::string> args = ffmpeg_log();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "-version");
  // The first line is the probe's only argument; the rest must be one single conversion.
  const std::vector<std::string> repair(args.begin() + 1, args.end());
  // The output folder is not known beforehand, so it is taken from the last argument: substr(5)
  // drops "file:", turning "file:/dir/x.wav" into "/dir/x.wav".
  EXPECT_EQ(repair, ffmpeg_repair_args(corrupt, fs::path(repair.back().substr(5))));
  EXPECT_NE(std::find(repair.begin(), repair.end(), "file:" + corrupt.string()), repair.end());
  const fs::path output = repair.back().substr(std::string("file:").size());
  EXPECT_EQ(output.filename(), "a b;$(touch p)_repaired.wav");
  // The output must have a folder of its own; directly in the shared temporary folder, the check
  // that its parent is gone could not hold.
  EXPECT_NE(output.parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(output.parent_path()));
  EXPECT_FALSE(fs::exists(file("p")));

  // A conversion that fails leaves nothing behind either.
  fs::remove(home.home() / "ffmpeg.log");
  stub_ffmpeg(
      "[ \"$1\" = -version ] && exit 0\nfor last; do :; done\n: > \"${last#file:}\"\necho 'boom' >&2\nexit 1\n");
  auto failed = decode_audio_file(corrupt.string(), DecodeGuard{kBudgetCeiling});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.ends_with(" (系统工具修复也失败)")) << failed.error().text;
  EXPECT_TRUE(log.contains("[解码] ffmpeg 修复失败: ffmpeg 转换失败: boom\n"));
  const fs::path left = ffmpeg_log().back().substr(std::string("file:").size());
  EXPECT_FALSE(fs::exists(left.parent_path()));
}

TEST_F(MediaSafetyTest, TheRealFfmpegRefusesAConcatListToo) {
  const fs::path real = test::media::write_wav(file("real.wav"), {}, test::media::sine(16000, 1000.0, 16000, 0.1));
  test::write_text(file("x.mkv"), "ffconcat version 1.0\nfile '" + real.string() + "'\n");
  DecodeRoutes routes;
  // Only the first route is replaced, by one that fails at once, so the list goes straight to the
  // repair with the ffmpeg found on the unchanged PATH.
  routes.first = [](const std::string&, const DecodeGuard&) -> DecodeResult {
    return std::unexpected(DecodeError::other("first"));
  };
  auto decoded = decode_audio_file(file("x.mkv").string(), DecodeGuard{kBudgetCeiling}, routes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "first (系统工具修复也失败)");
  // This is ffmpeg's own message for a format outside its whitelist. It tells a refusal from a
  // missing ffmpeg, which would give the same error text above.
  EXPECT_EQ(log.count_containing("Format not on whitelist"), 1u);
}

}  // namespace
}  // namespace quorin::transcribe::media
