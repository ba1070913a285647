/*
 * Puts process-wide state into a known condition for a test: environment variables, the log
 * settings and the file size limit. The guard objects change it in their constructor or in set()
 * and undo it in their destructor, so their scope decides how long a change lasts. Since the state
 * belongs to the whole process, guards of the same kind must end in the reverse order of their
 * start.
 */
#include "support/test_env.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace quorin::test {

FileSizeLimit::FileSizeLimit(std::uintmax_t bytes) {
  // By default SIGXFSZ kills the process at the limit; with the signal ignored, the write returns
  // an error instead.
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  old_soft_ = old.rlim_cur;
  old_hard_ = old.rlim_max;
  // The hard limit stays as it was, so the destructor can raise the soft one again without
  // privileges.
  const rlimit limit{static_cast<rlim_t>(bytes), old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  const rlimit old{static_cast<rlim_t>(old_soft_), static_cast<rlim_t>(old_hard_)};
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler_);
}

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorin-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(name);
    // The marker keeps an unset variable apart from one that is set to an empty text.
    saved_.emplace_back(name, v ? std::string(v) : std::string("\x01unset"));
  }
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value == "\x01unset")
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

struct LogCapture::Impl {
  std::mutex mutex;
  std::vector<Line> lines;
};

LogCapture::LogCapture(logging::Level filter) : impl_(std::make_shared<Impl>()) {
  logging::set_filter(filter);
  logging::set_stdout_enabled(false);
  // The callback holds no share in the lines: if it runs after the capture is gone, the lock fails
  // and the line is dropped.
  std::weak_ptr<Impl> weak = impl_;
  logging::set_capture([weak](logging::Level level, std::string_view target, std::string_view message) {
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mutex);
      impl->lines.push_back(Line{level, std::string(target), std::string(message)});
    }
  });
}

LogCapture::~LogCapture() {
  // Fixed defaults come back, not the earlier settings, so the end of an inner capture also ends
  // an outer one.
  logging::set_capture(nullptr);
  logging::set_stdout_enabled(true);
  logging::set_filter(logging::Level::Info);
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& l : lines()) out.push_back(l.message);
  return out;
}

bool LogCapture::contains(const std::string& message) const {
  for (const auto& l : lines())
    if (l.message == message) return true;
  return false;
}

size_t LogCapture::count_containing(const std::string& fragment) const {
  size_t n = 0;
  for (const auto& l : lines()) n += l.message.find(fragment) != std::string::npos;
  return n;
}

// A missing file and an empty one both give an empty text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::filesystem::path fixtures_dir() {
  if (const char* dir = std::getenv("QUORIN_FIXTURES_DIR")) return dir;
  return QUORIN_FIXTURES_DIR;
}

void ScopedEnv::set(const char* name, std::optional<std::string> value) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // Backwards, because setting X twice saves its original value first and the first new value
  // second; the original has to be written last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

}  // namespace quorin::test
