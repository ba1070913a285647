/*
 * Runs a program to its end and collects what it printed. Each output gets its own pipe, the child
 * is started with the writing ends as its descriptors 1 and 2, and the parent then closes its
 * copies, drains both pipes and only afterwards collects the exit status. Draining must come
 * before waiting: a child blocked on a full pipe would never exit.
 */
#include "platform/system/process_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/files.h"
#include "platform/system/spawn.h"

namespace quorin::platform::system {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<void, std::string> open_pipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of started programs; the copies that dup2
  // makes on 1 and 2 lose the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error_text(errno));
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return {};
}

// Reads both pipes until each reaches its end; either may fill up while the other is read.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // A descriptor may be ready only because the other side hung up, so any event leads to a
      // read, which then returns the remaining data or 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe drops out while the other is still
        // watched. An interrupted read is not an end and is tried again in the next round.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::expected<ProcessOutput, std::string> run_and_capture(const std::string& program,
                                                          const std::vector<std::string>& args) {
  Pipe out_pipe;
  Pipe err_pipe;
  if (auto opened = open_pipe(out_pipe); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(err_pipe); !opened) return std::unexpected(opened.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write.get(), 2);
  const auto spawned = spawn_program(program, args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  // Only the child holds the writing ends now, so the reads end when it does.
  out_pipe.write.reset();
  err_pipe.write.reset();
  ProcessOutput output;
  drain(out_pipe.read.get(), err_pipe.read.get(), output.stdout_text, output.stderr_text);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(io_error_text(errno));
  }
  // After a death by signal the defaults stay: no success and exit code -1.
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
    output.success = output.exit_code == 0;
  }
  return output;
}

}  // namespace quorin::platform::system
