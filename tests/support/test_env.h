#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace quorin::test {

// A private HOME with XDG_DATA_HOME and XDG_CONFIG_HOME inside it, removed afterwards.
// Tests never touch a real user's files.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".local/share/Quorin"; }
  std::filesystem::path config_dir() const { return home_ / ".config"; }

 private:
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Sets environment variables (nullopt removes one) while it lives, then puts back what each
// held before, also when one is set twice.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const char* name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  explicit LogCapture(logging::Level filter = logging::Level::Trace);
  ~LogCapture();

  struct Line {
    logging::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const;
  // Messages only.
  std::vector<std::string> messages() const;
  bool contains(const std::string& message) const;
  size_t count_containing(const std::string& fragment) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Lets no file of the process grow past `bytes` while it lives: a longer write fails
// part-way with "File too large", as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uintmax_t old_soft_ = 0;
  std::uintmax_t old_hard_ = 0;
  void (*old_handler_)(int) = nullptr;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// Folder of the generated fixtures (synthetic models and the like).
std::filesystem::path fixtures_dir();

}  // namespace quorin::test
