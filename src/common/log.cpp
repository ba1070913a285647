#include "common/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace quorin::logging {
namespace {

// Lines are formatted on the caller's thread and appended to `pending`; the writer thread
// puts them out to standard output and the file. A caller never waits for either (a
// reader that drains standard output slowly once held a dictation up for milliseconds).
// Error lines are put out before `write` returns. What is still pending when the process
// ends is put out by an exit handler, or by the fatal-signal handler on a crash.
//
// Locks: `io` (held while lines are put out, so batches keep their order) before `mutex`.
struct Sink {
  std::mutex io;
  std::mutex mutex;
  std::condition_variable wake;
  std::string pending;
  // The buffer that `pending` is swapped with when it is put out, under `io`: the two keep their
  // capacity, so a line is appended without growing a fresh buffer.
  std::string spare;
  std::FILE* file = nullptr;
  bool to_stdout = true;
  bool writer_started = false;
  Capture capture;
};

// Never destroyed: the writer thread and the exit and crash handlers use it until the
// process is gone.
Sink& sink() {
  static Sink* s = new Sink();
  return *s;
}

// The most of a put-out batch's buffer that is kept for the next one.
constexpr size_t kKeptBufferBytes = 64 * 1024;
// How long the writer lets lines gather once woken for the first of them.
constexpr auto kGatherTime = std::chrono::milliseconds(2);

std::atomic<int> g_filter{static_cast<int>(Level::Info)};

void put_out(std::string_view batch, std::FILE* file, bool to_stdout) {
  if (batch.empty()) return;
  if (to_stdout) {
    std::fwrite(batch.data(), 1, batch.size(), stdout);
    std::fflush(stdout);
  }
  if (file) {
    std::fwrite(batch.data(), 1, batch.size(), file);
    std::fflush(file);
  }
}

// Puts out every pending line.
void drain() {
  Sink& s = sink();
  std::lock_guard io(s.io);
  std::FILE* file = nullptr;
  bool to_stdout = false;
  {
    std::lock_guard lock(s.mutex);
    s.spare.swap(s.pending);
    file = s.file;
    to_stdout = s.to_stdout;
  }
  put_out(s.spare, file, to_stdout);
  s.spare.clear();
  // What a burst grew is not kept for good.
  if (s.spare.capacity() > kKeptBufferBytes) s.spare.shrink_to_fit();
}

// Changes where lines go, after the pending ones went where they were meant to.
template <class Change>
void change_targets(Change change) {
  Sink& s = sink();
  std::lock_guard io(s.io);
  std::lock_guard lock(s.mutex);
  put_out(s.pending, s.file, s.to_stdout);
  s.pending.clear();
  change(s);
}

void write_loop() {
  Sink& s = sink();
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return !s.pending.empty(); });
    }
    // Lines that come in a stream (a busy server logs each request) are put out together: woken
    // for each, the writer would take a processor from the threads that log them.
    std::this_thread::sleep_for(kGatherTime);
    drain();
  }
}

// On a crash: what is pending goes straight to the descriptors, unless the crashing thread
// was itself in the middle of a log call.
constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::array<struct sigaction, kFatalSignals.size()> g_previous{};

void write_fully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Waits a moment for a batch that the writer thread is putting out, then puts out the rest.
// Nothing is written when the lock does not come free: the crashing thread may hold it.
void put_out_on_crash() {
  Sink& s = sink();
  bool writing_done = false;
  for (int i = 0; i < 200 && !(writing_done = s.io.try_lock()); ++i) {
    const struct timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  if (!writing_done) return;
  if (s.mutex.try_lock()) {
    if (!s.pending.empty()) {
      if (s.to_stdout) write_fully(STDOUT_FILENO, s.pending.data(), s.pending.size());
      if (s.file) write_fully(::fileno(s.file), s.pending.data(), s.pending.size());
      s.pending.clear();
    }
    s.mutex.unlock();
  }
  s.io.unlock();
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  put_out_on_crash();
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] != signal) continue;
    const struct sigaction& previous = g_previous[i];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction) {
      previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
    } else {
      // The previous action again, for the signal raised anew: it is delivered once this
      // handler returns.
      ::sigaction(signal, &previous, nullptr);
      ::raise(signal);
    }
    return;
  }
}

void install_exit_handlers() {
  std::atexit(drain);
  for (size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
  }
}

// With `s.mutex` held.
void start_writer_locked(Sink& s) {
  if (s.writer_started) return;
  s.writer_started = true;
  install_exit_handlers();
  std::thread(write_loop).detach();
}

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
  change_targets([f](Sink& s) {
    if (s.file) std::fclose(s.file);
    s.file = f;
  });
}

void shutdown() {
  change_targets([](Sink& s) {
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
  });
  g_filter = static_cast<int>(Level::Info);
}

void flush() { drain(); }

void set_filter(Level filter) { g_filter = static_cast<int>(filter); }

bool enabled(Level level) { return static_cast<int>(level) <= g_filter.load(std::memory_order_relaxed); }

void set_stdout_enabled(bool enabled) {
  change_targets([enabled](Sink& s) { s.to_stdout = enabled; });
}

void set_capture(Capture capture) {
  std::lock_guard lock(sink().mutex);
  sink().capture = std::move(capture);
}

namespace {

// The line without its line feed; `extra` more bytes are reserved after it.
std::string compose_line(Level level, std::string_view target, std::string_view message, size_t extra) {
  // "[YYYY-MM-DD][HH:MM:SS]" in local time, made once a second by each thread: the conversion
  // takes the time zone's lock and the formatting is most of a line's cost.
  thread_local std::time_t stamped = -1;
  thread_local std::string stamp;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != stamped) {
    std::tm tm{};
    localtime_r(&now, &tm);
    stamp = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
    stamped = now;
  }
  const std::string_view name = level_name(level);
  std::string line;
  line.reserve(stamp.size() + name.size() + target.size() + message.size() + 5 + extra);
  line += stamp;
  line += '[';
  line += name;
  line += "][";
  line += target;
  line += "] ";
  line += message;
  return line;
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message) {
  return compose_line(level, target, message, 0);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = compose_line(level, target, message, 1);
  line.push_back('\n');
  Capture capture;
  Sink& s = sink();
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.to_stdout || s.file) {
      start_writer_locked(s);
      wake = s.pending.empty() && level != Level::Error;
      s.pending += line;
    }
    if (s.capture) capture = s.capture;
  }
  // Woken after the lock is let go, so that the writer does not wake only to wait for it.
  if (wake) s.wake.notify_one();
  if (level == Level::Error) drain();
  if (capture) capture(level, target, message);
}

}  // namespace quorin::logging
