#pragma once

// The MCP server in a child process of its own, so that a benchmark measures its memory alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "mcp/job_manager.h"
#include "mcp/job_worker.h"
#include "mcp/mcp_server.h"

namespace quorin::mcp {

// The server in a forked child with a job table holding one waiting job; it serves until the
// control pipe closes.
class ServerProcess {
 public:
  static std::optional<ServerProcess> start() {
    int report[2], control[2];
    if (::pipe(report) != 0 || ::pipe(control) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::close(report[0]);
      ::close(control[1]);
      serve_in_child(report[1], control[0]);
    }
    ::close(report[1]);
    ::close(control[0]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    const auto space = text.find(' ');
    if (space == std::string::npos) {
      ::close(control[1]);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    return ServerProcess(pid, static_cast<uint16_t>(std::stoi(text.substr(0, space))), text.substr(space + 1),
                         control[1]);
  }

  ServerProcess(ServerProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        port_(other.port_),
        job_id_(other.job_id_),
        control_(std::exchange(other.control_, -1)) {}
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::close(control_);
    ::waitpid(pid_, nullptr, 0);
  }

  uint16_t port() const { return port_; }
  const std::string& job_id() const { return job_id_; }

  // VmRSS of the server process, in KiB.
  double rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
    }
    return -1;
  }

 private:
  ServerProcess(pid_t pid, uint16_t port, std::string job_id, int control)
      : pid_(pid), port_(port), job_id_(std::move(job_id)), control_(control) {}

  [[noreturn]] static void serve_in_child(int report, int control) {
    // The request log lines go nowhere rather than into the benchmark's output.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    JobManager jobs;
    JobWorker worker(jobs);
    const std::string job_id = jobs.create_job("/bench/waiting.wav");
    auto server = McpHttpServer::bind(0, McpContext{jobs, worker});
    if (!server) ::_exit(1);
    const std::string text = std::to_string((*server)->port()) + " " + job_id;
    (void)!::write(report, text.data(), text.size());
    ::close(report);
    (*server)->serve();
    char byte;
    while (::read(control, &byte, 1) > 0) {
    }
    (*server)->shut_down();
    (*server)->wait_ended(std::chrono::seconds(10));
    ::_exit(0);
  }

  pid_t pid_;
  uint16_t port_;
  std::string job_id_;
  int control_;
};

}  // namespace quorin::mcp
