// The MCP endpoint under load: 20,000 "tools/list" and "get_transcription_status" requests
// from 50 concurrent keep-alive loopback clients, bounded in count and in time. Reports the
// requests per second, the 99th-percentile latency, the failed requests (there must be none)
// and the server's resident memory before and after the load (it must stay flat). The server
// runs in a child process of its own, so that its memory is measured alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/job_manager.h"
#include "mcp/job_worker.h"
#include "mcp/mcp_server.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr int kRequests = 20'000;
constexpr int kWarmUpRequests = 1'000;
constexpr auto kTimeLimit = 120s;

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
    (*server)->wait_ended(10s);
    ::_exit(0);
  }

  pid_t pid_;
  uint16_t port_;
  std::string job_id_;
  int control_;
};

struct LoadResult {
  int sent = 0;
  int failed = 0;
  std::vector<double> latencies_ms;
  double seconds = 0;
};

// `total` requests, alternating the two kinds, spread over kClients threads, each keeping
// its connection; stops early when kTimeLimit has passed.
LoadResult run_load(const ServerProcess& server, int total) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string status = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":)"
                             R"("get_transcription_status","arguments":{"job_id":")" +
                             server.job_id() + R"("}}})";
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::mutex mutex;
  LoadResult result;
  const auto start = Clock::now();
  const auto deadline = start + kTimeLimit;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_connection_timeout(10);
      client.set_read_timeout(10);
      std::vector<double> mine;
      for (int i = next++; i < total && Clock::now() < deadline; i = next++) {
        const std::string& body = i % 2 == 0 ? list : status;
        const auto t0 = Clock::now();
        auto res = client.Post("/message", body, "application/json");
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!res || res->status != 200 || res->body.find("\"result\"") == std::string::npos) ++failed;
      }
      std::lock_guard lock(mutex);
      result.latencies_ms.insert(result.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.sent = static_cast<int>(result.latencies_ms.size());
  result.failed = failed.load();
  return result;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

void BM_McpLoad(benchmark::State& state) {
  auto server = ServerProcess::start();
  if (!server) {
    state.SkipWithError("the server did not start");
    return;
  }
  // Every connection thread has served once before the memory is first read.
  run_load(*server, kWarmUpRequests);
  const double rss_before = server->rss_kib();
  LoadResult load;
  for (auto _ : state) load = run_load(*server, kRequests);
  const double rss_after = server->rss_kib();

  state.counters["requests"] = load.sent;
  state.counters["requests_per_s"] = load.seconds > 0 ? load.sent / load.seconds : 0;
  state.counters["p99_ms"] = percentile(load.latencies_ms, 0.99);
  state.counters["failed"] = load.failed + (kRequests - load.sent);
  state.counters["server_rss_before_KiB"] = rss_before;
  state.counters["server_rss_after_KiB"] = rss_after;
  if (load.failed != 0 || load.sent != kRequests) {
    const std::string error = std::to_string(load.failed) + " requests failed, " + std::to_string(load.sent) + " of " +
                              std::to_string(kRequests) + " sent in time";
    state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_McpLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quorin::mcp
