/*
 * Starts helper programs and private Xvfb servers for tests, and inspects or holds X11 state
 * through Xlib connections. Pipes are opened close-on-exec, so a child keeps only the ends
 * duplicated for it. run_captured feeds and drains one program to its end, while ChildProcess
 * leaves a reader thread collecting lines under a mutex. The destructors of ChildProcess and
 * XServer end and reap their processes through stop.
 */
#include "support/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>

extern char** environ;

namespace quorin::test {
namespace {

// Inherited variables that env also names are dropped before env is appended, so an override
// appears once: with DISPLAY set to :5, the inherited DISPLAY is skipped and DISPLAY=:5 comes at
// the end.
std::vector<std::string> environment_with(const Environment& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The result borrows the buffers of strings and ends with the null pointer that exec-style arrays
// need. The strings must stay unchanged while the pointers are in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with the given descriptors as its standard input and output (-1: /dev/null)
// and standard error on /dev/null. Returns the pid or -1.
int spawn(const std::vector<std::string>& argv, const Environment& env, int in_fd, int out_fd,
          const std::vector<int>& close_in_child = {}) {
  auto args = argv;
  auto envs = environment_with(env);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(int pid) {
  // kill takes 0 and negative values as process groups or as every process it may signal, so an
  // unset pid must not reach it.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

ProgramResult run_captured(const std::vector<std::string>& argv, const Environment& env, const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  const int pid = spawn(argv, env, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  ProgramResult result;
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return result;
  }
  // Writing from a second thread avoids a deadlock: a program that fills its output pipe before
  // reading all its input would block against a parent still writing. The thread refers to input,
  // so both later returns join it.
  std::thread writer([fd = in[1], &input] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  // A program that leaves a child behind holding the output (xclip -i serves the selection
  // from one) is read only until it exits itself.
  char buffer[65536];
  while (true) {
    pollfd fd{out[0], POLLIN, 0};
    ::poll(&fd, 1, 100);
    // POLLHUP counts too, so that read returns 0 once every writer has closed and the loop ends in
    // the blocking waitpid.
    if (fd.revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
        continue;
      }
      break;
    }
    int status = 0;
    // Reached when a poll of up to 100 ms reports nothing. WNOHANG gives 0 while the program runs,
    // and the loop polls again.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Whatever is left in the pipe was written before the exit.
      fcntl(out[0], F_SETFL, O_NONBLOCK);
      // Nonblocking mode ends this loop at an empty pipe; a leftover child holding the write end
      // would otherwise keep read waiting.
      ssize_t n;
      while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::close(out[0]);
      writer.join();
      return result;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(out[0]);
  writer.join();
  return result;
}

struct ChildProcess::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::thread reader;
};

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const Environment& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  child->pid_ = spawn(argv, env, -1, out[1]);
  ::close(out[1]);
  if (child->pid_ < 0) {
    ::close(out[0]);
    return nullptr;
  }
  child->state_ = std::make_shared<State>();
  // The plain pointer to State stays valid because the destructor joins this thread before state_
  // is released.
  child->state_->reader = std::thread([state = child->state_.get(), fd = out[0]] {
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      // One read may bring several lines or part of one. From "ab\ncd", ab is published and cd
      // waits for its newline; text without a final newline is never published.
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        state->changed.notify_all();
      }
    }
    ::close(fd);
  });
  return child;
}

ChildProcess::~ChildProcess() {
  // Ending the child first closes its copy of the write end, which lets the reader meet end of
  // file. Joining first would wait for the child to finish by itself.
  stop(pid_);
  if (state_ && state_->reader.joinable()) state_->reader.join();
}

bool ChildProcess::wait_for_line(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The whole list is searched on each wake, so a line printed before this call counts too.
  return state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& l : state_->lines)
      if (l == line) return true;
    return false;
  });
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::unique_ptr<XServer> XServer::start(const std::vector<std::string>& extra_args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // Xvfb writes its display number to the descriptor given with -displayfd.
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  auto args = argv;
  auto envs = environment_with({});
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return nullptr;
  }
  auto server = std::unique_ptr<XServer>(new XServer());
  // From here on, dropping server on an early return also stops the process.
  server->pid_ = pid;
  std::string number;
  // The 20 s limit applies to each byte, not to the whole number. The bytes 9, 9 and newline give
  // display :99.
  pollfd fd{fds[0], POLLIN, 0};
  char c;
  while (::poll(&fd, 1, 20'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) return nullptr;
  server->display_ = ":" + number;
  return server;
}

XServer::~XServer() { stop(pid_); }

bool has_clipboard_owner(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const bool owned = XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False)) != None;
  XCloseDisplay(dpy);
  return owned;
}

SilentClipboardOwner::SilentClipboardOwner(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), window, CurrentTime);
  // Xlib buffers requests; this round trip makes the server handle the ownership request before
  // the constructor returns.
  XSync(dpy, False);
  display_ = dpy;
}

SilentClipboardOwner::~SilentClipboardOwner() {
  // Closing the connection destroys its window, and the selection ownership goes with it.
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool key_is_down(const std::string& display, const std::string& keysym) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  char keys[32];
  XQueryKeymap(dpy, keys);
  const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym.c_str()));
  XCloseDisplay(dpy);
  // The keymap holds one bit per keycode: code 37 is bit 5 of byte 4, as 37 / 8 = 4 and 37 % 8 =
  // 5. Code 0 means no key carries the keysym.
  return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

std::string two_by_two_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
      0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d,
      0x24, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
      0x1f, 0x08, 0x1b, 0x18, 0x40, 0x34, 0x97, 0x88, 0xdc, 0x7f, 0x00, 0x37, 0x80, 0x05, 0xb8, 0x8a,
      0xad, 0xee, 0x22, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Four pixels of four bytes, with alpha 255, 128, 0 and 255, so opaque, partly and fully
// transparent pixels all occur.
std::vector<std::uint8_t> two_by_two_rgba() { return {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 255}; }

}  // namespace quorin::test
