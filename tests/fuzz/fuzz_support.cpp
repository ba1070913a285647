/*
 * Gives a fuzz process its private surroundings and the helpers for feeding input to readers. The
 * fuzzer calls LLVMFuzzerInitialize once before any input; until its setup has run, fuzz_home is
 * an empty path. Helpers that cannot do their work abort through fail.
 */
#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/files.h"
#include "common/log.h"

namespace quorin::fuzz {
namespace {

std::filesystem::path& home() {
  static std::filesystem::path path;
  return path;
}

void remove_home() {
  std::error_code ec;
  std::filesystem::remove_all(home(), ec);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz setup: %s\n", what.c_str());
  std::abort();
}

void setup() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorin-fuzz-XXXXXX";
  if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
  home() = pattern;
  // home() was first called above, so its static path is destroyed only after this handler has
  // run.
  std::atexit(remove_home);
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(name, pattern.c_str(), 1);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  logging::set_stdout_enabled(false);
}

}  // namespace

const std::filesystem::path& fuzz_home() { return home(); }

std::string_view as_text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

void put_file(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (auto written = write_file(path, data); !written) fail(written.error());
}

int memory_file(std::string_view data) {
  const int fd = ::memfd_create("quorin-fuzz", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (auto written = write_all(fd, data); !written) fail(written.error());
  // Writing left the offset at the end; readers must start at 0.
  if (::lseek(fd, 0, SEEK_SET) != 0) fail("lseek failed");
  return fd;
}

std::string_view take_line(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Without a line feed the whole rest is the line and text becomes empty.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

std::string_view take_lines(std::string_view& text, size_t count) {
  const std::string_view start = text;
  for (size_t i = 0; i < count; ++i) take_line(text);
  // What was consumed is the difference in length: two lines of "a\nb\nc" give 5 - 1 = 4
  // characters.
  return start.substr(0, start.size() - text.size());
}

}  // namespace quorin::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorin::fuzz::setup();
  return 0;
}
