// The MCP endpoint under load: 20,000 "tools/list" and "get_transcription_status" requests
// from 50 concurrent keep-alive loopback clients, bounded in count and in time. Reports the
// requests per second, the 99th-percentile latency, the failed requests (there must be none)
// and the server's resident memory before and after the load (it must stay flat). The server
// runs in a child process of its own, so that its memory is measured alone.
//
// BM_McpLoadBareServer drives bench/reference/bare_server (built beside this benchmark, or
// QUORIN_BARE_SERVER) with the same load: a bare cpp-httplib server giving the same answers.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mcp_bench_server.h"
#include "mcp_load.h"

extern char** environ;

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 50;
constexpr int kRequests = 20'000;
constexpr int kWarmUpRequests = 1'000;
constexpr auto kTimeLimit = 120s;

// Warms up, then loads the server at `port` once per iteration; `rss_kib` reads its memory.
template <class Rss>
void measure_load(benchmark::State& state, uint16_t port, const std::vector<std::string>& bodies, Rss rss_kib) {
  // Every connection thread has served once before the memory is first read.
  bench::run_load(port, bodies, kWarmUpRequests, kClients, kTimeLimit);
  const double rss_before = rss_kib();
  bench::LoadResult load;
  for (auto _ : state) load = bench::run_load(port, bodies, kRequests, kClients, kTimeLimit);
  const double rss_after = rss_kib();

  state.counters["requests"] = load.sent;
  state.counters["requests_per_s"] = load.seconds > 0 ? load.sent / load.seconds : 0;
  state.counters["p99_ms"] = bench::percentile(load.latencies_ms, 0.99);
  state.counters["failed"] = load.failed + (kRequests - load.sent);
  state.counters["server_rss_before_KiB"] = rss_before;
  state.counters["server_rss_after_KiB"] = rss_after;
  if (load.failed != 0 || load.sent != kRequests) {
    const std::string error = std::to_string(load.failed) + " requests failed, " + std::to_string(load.sent) + " of " +
                              std::to_string(kRequests) + " sent in time";
    state.SkipWithError(error.c_str());
  }
}

// Resident memory of a process in KiB, from its page counts.
double rss_kib_of(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  double size = 0, resident = -1;
  statm >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

void BM_McpLoad(benchmark::State& state) {
  auto server = ServerProcess::start();
  if (!server) {
    state.SkipWithError("the server did not start");
    return;
  }
  measure_load(state, server->port(), bench::mcp_requests(server->job_id()), [&] { return server->rss_kib(); });
}
BENCHMARK(BM_McpLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The bare server in a child process: its port read from its output, ended by closing its input.
class BareServer {
 public:
  static std::optional<BareServer> start(const std::string& binary, const std::string& list_file,
                                         const std::string& call_file) {
    int in[2], out[2];
    if (::pipe(in) != 0) return std::nullopt;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {binary, list_file, call_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return std::nullopt;
    }
    std::string text;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') text += c;
    ::close(out[0]);
    const int port = std::atoi(text.c_str());
    BareServer server(pid, static_cast<uint16_t>(port), in[1]);
    if (port <= 0) return std::nullopt;
    return server;
  }

  BareServer(BareServer&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), port_(other.port_), input_(std::exchange(other.input_, -1)) {}
  ~BareServer() {
    if (pid_ <= 0) return;
    ::close(input_);
    ::waitpid(pid_, nullptr, 0);
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  BareServer(pid_t pid, uint16_t port, int input) : pid_(pid), port_(port), input_(input) {}
  pid_t pid_;
  uint16_t port_;
  int input_;
};

std::string bare_server_binary() {
  if (const char* path = std::getenv("QUORIN_BARE_SERVER")) return path;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bare_server").string();
}

void BM_McpLoadBareServer(benchmark::State& state) {
  const std::string binary = bare_server_binary();
  if (!std::filesystem::exists(binary)) {
    state.SkipWithError("bare_server is not built (cmake --build build --target bare_server)");
    return;
  }
  // The answers our server gives to the two requests, for the bare server to give.
  std::vector<std::string> bodies;
  const auto dir = std::filesystem::temp_directory_path() / ("quorin_bare_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string files[] = {(dir / "list.json").string(), (dir / "call.json").string()};
  {
    auto ours = ServerProcess::start();
    if (!ours) {
      state.SkipWithError("the server did not start");
      return;
    }
    bodies = bench::mcp_requests(ours->job_id());
    httplib::Client client("127.0.0.1", ours->port());
    for (size_t i = 0; i < bodies.size(); ++i) {
      auto res = client.Post("/message", bodies[i], "application/json");
      if (!res || res->status != 200) {
        state.SkipWithError("the server did not answer");
        return;
      }
      std::ofstream(files[i], std::ios::binary) << res->body;
    }
  }
  auto bare = BareServer::start(binary, files[0], files[1]);
  std::filesystem::remove_all(dir);
  if (!bare) {
    state.SkipWithError("bare_server did not start");
    return;
  }
  measure_load(state, bare->port(), bodies, [&] { return rss_kib_of(bare->pid()); });
}
BENCHMARK(BM_McpLoadBareServer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quorin::mcp
