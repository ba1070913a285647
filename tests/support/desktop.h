#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Private X servers and helper programs for the desktop tests. Each test runs its own Xvfb,
// so tests that own the clipboard or need the keyboard focus cannot disturb each other.
namespace quorin::test {

using Environment = std::map<std::string, std::string>;

struct ProgramResult {
  int exit_code = -1;
  std::string output;  // standard output
};

// Runs a program (looked up on PATH) with `env` added to this process's environment,
// `input` on its standard input, and waits for it. Standard error is discarded.
ProgramResult run_captured(const std::vector<std::string>& argv, const Environment& env = {},
                           const std::string& input = {});

// A child process whose standard output is read line by line while it runs; stopped and
// reaped when dropped.
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const Environment& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until a line equal to `line` has been printed, or the time is up.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> lines() const;

  struct State;

 private:
  ChildProcess() = default;
  int pid_ = -1;
  std::shared_ptr<State> state_;
};

// An Xvfb of its own ("-extension XTEST" and the like go in `extra_args`).
class XServer {
 public:
  // Null when the server does not start.
  static std::unique_ptr<XServer> start(const std::vector<std::string>& extra_args = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }
  Environment env() const { return {{"DISPLAY", display_}}; }

 private:
  XServer() = default;
  int pid_ = -1;
  std::string display_;
};

// Whether any client owns the CLIPBOARD selection of `display`.
bool has_clipboard_owner(const std::string& display);

// A client that owns the clipboard of `display` while it lives and never answers a request.
class SilentClipboardOwner {
 public:
  explicit SilentClipboardOwner(const std::string& display);
  ~SilentClipboardOwner();
  SilentClipboardOwner(const SilentClipboardOwner&) = delete;
  SilentClipboardOwner& operator=(const SilentClipboardOwner&) = delete;

 private:
  void* display_ = nullptr;
};

// Whether the key of `keysym` ("Control_L") is down on `display`.
bool key_is_down(const std::string& display, const std::string& keysym);

// A 2 × 2 PNG written without libpng, and its pixels in RGBA order.
std::string two_by_two_png();
std::vector<std::uint8_t> two_by_two_rgba();

}  // namespace quorin::test
