#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <mutex>

namespace quorin::logging {
namespace {

struct Sink {
  std::mutex mutex;
  std::FILE* file = nullptr;
  bool to_stdout = true;
  Capture capture;
};

Sink& sink() {
  static Sink s;
  return s;
}

std::atomic<int> g_filter{static_cast<int>(Level::Info)};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void init(const std::filesystem::path& file, Level filter) {
  set_filter(filter);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The program keeps a single file: one that has grown past the limit is begun anew.
  auto size = std::filesystem::file_size(file, ec);
  const bool too_big = !ec && size > kMaxFileBytes;
  // The log holds dictated text: only its owner may read it, also a file of an older run.
  std::FILE* f = nullptr;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (too_big ? O_TRUNC : O_APPEND), 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    f = ::fdopen(fd, too_big ? "wb" : "ab");
    if (!f) ::close(fd);
  }
  std::lock_guard lock(sink().mutex);
  if (sink().file) std::fclose(sink().file);
  sink().file = f;
}

void shutdown() {
  std::lock_guard lock(sink().mutex);
  if (sink().file) std::fclose(sink().file);
  sink().file = nullptr;
  g_filter = static_cast<int>(Level::Info);
}

void set_filter(Level filter) { g_filter = static_cast<int>(filter); }

bool enabled(Level level) { return static_cast<int>(level) <= g_filter.load(std::memory_order_relaxed); }

void set_stdout_enabled(bool enabled) {
  std::lock_guard lock(sink().mutex);
  sink().to_stdout = enabled;
}

void set_capture(Capture capture) {
  std::lock_guard lock(sink().mutex);
  sink().capture = std::move(capture);
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = format_line(level, target, message);
  line.push_back('\n');
  Capture capture;
  {
    std::lock_guard lock(sink().mutex);
    if (sink().to_stdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    if (sink().file) {
      std::fwrite(line.data(), 1, line.size(), sink().file);
      std::fflush(sink().file);
    }
    capture = sink().capture;
  }
  if (capture) capture(level, target, message);
}

}  // namespace quorin::logging
