// The MCP endpoint under misuse: for 10 minutes, 20 loopback clients send malformed requests
// (broken JSON, a foreign host, a wrong media type, an announced body past the cap, and the large
// kinds: a 2 MiB chunked body, an id nested 70,000 deep, a batch of 10,000 requests) mixed with
// valid ones, 8 clients send their request heads one byte every 8 s, and a probe asks "/health"
// every 500 ms. Reports the share of probes and of valid requests answered (all must be), the
// failures (requests of any kind left without an answer), and the server's resident memory before,
// at its highest and after (each 30 s on the standard error).
//
// The server is a stand-alone one in a child process, or with QUORIN_MCP_SOAK_PROGRAM=build/quorin
// the real program with a home of its own and its MCP server switched on: it needs a display and
// the port 36058 free, e.g.
//   unshare --net bash -c 'ip link set lo up && QUORIN_MCP_SOAK_PROGRAM=build/quorin \
//     xvfb-run -a build/bench/quorin_bench --benchmark_filter=McpSoak'
// QUORIN_MCP_SOAK_SECONDS shortens (or lengthens) the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "mcp_bench_server.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 20;
constexpr int kSlowClients = 8;
constexpr auto kDripInterval = 8s;
constexpr auto kProbeInterval = 500ms;
constexpr auto kRssInterval = 30s;
constexpr auto kSettle = 5s;
constexpr uint16_t kProgramPort = 36058;

std::chrono::seconds soak_duration() {
  const char* seconds = std::getenv("QUORIN_MCP_SOAK_SECONDS");
  return std::chrono::seconds(seconds ? std::atoi(seconds) : 600);
}

double rss_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return -1;
}

// The memory `rss` reads once it has changed by less than kSteadyKiB in each of kSteadyReads
// reads a second apart (at most kSettleLimit).
constexpr double kSteadyKiB = 256;
constexpr int kSteadyReads = 3;
constexpr auto kSettleLimit = 60s;
double settled(const std::function<double()>& rss) {
  double last = rss();
  int steady = 0;
  for (const auto until = Clock::now() + kSettleLimit; steady < kSteadyReads && Clock::now() < until;) {
    std::this_thread::sleep_for(1s);
    const double now = rss();
    steady = std::abs(now - last) < kSteadyKiB ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// The real program with a home of its own whose mcp_config.json switches the server on; ended
// (and its home removed) when this goes.
class ProgramProcess {
 public:
  static std::unique_ptr<ProgramProcess> start(const std::string& binary) {
    char pattern[] = "/tmp/quorin-mcp-soak-XXXXXX";
    if (!::mkdtemp(pattern)) return nullptr;
    auto program = std::unique_ptr<ProgramProcess>(new ProgramProcess(pattern));
    const std::filesystem::path data = program->home_ / ".local/share/Quorin";
    std::filesystem::create_directories(data);
    std::ofstream(data / "mcp_config.json") << R"({"enabled": true, "port": 36058})";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const std::string home = program->home_.string();
    for (const std::string& set : {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
                                   "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                                   std::string("QUOR_MODEL_HUB_URL=http://127.0.0.1:9")}) {
      env.push_back(set);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    const int spawned = ::posix_spawn(&program->pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return nullptr;
    httplib::Client client("127.0.0.1", kProgramPort);
    client.set_connection_timeout(1);
    for (int i = 0; i < 300; ++i) {
      if (auto res = client.Get("/health"); res && res->status == 200) return program;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }
  ~ProgramProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  pid_t pid() const { return pid_; }

 private:
  explicit ProgramProcess(std::filesystem::path home) : home_(std::move(home)) {}
  std::filesystem::path home_;
  pid_t pid_ = -1;
};

struct Tally {
  std::atomic<int> probes{0}, probes_answered{0}, valid{0}, valid_answered{0}, malformed{0}, failures{0};
  std::atomic<int> slow_connections{0};
  // Failures by kind of request (send_one's turns), the probes last.
  std::array<std::atomic<int>, 9> failures_by_kind{};
};

httplib::Client client_for(uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  client.set_write_timeout(5);
  return client;
}

std::string deep_id_request() {
  constexpr size_t kDepth = 70'000;
  return R"({"jsonrpc":"2.0","id":)" + std::string(kDepth, '[') + std::string(kDepth, ']') +
         R"(,"method":"initialize"})";
}

std::string batch_request() {
  std::string batch = "[";
  for (int i = 0; i < 10'000; ++i) {
    if (i > 0) batch += ",";
    batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})";
  }
  return batch + "]";
}

// One of the kinds of request, by turn; answers whether it was answered as it should be.
bool send_one(httplib::Client& client, int turn, Tally& tally) {
  static const std::string valid = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  static const std::string past_cap(2 * 1024 * 1024, ' ');
  static const std::string deep_id = deep_id_request();
  static const std::string batch = batch_request();
  const int kind = turn % 8;
  if (kind == 0) {
    ++tally.valid;
    auto res = client.Post("/message", valid, "application/json");
    const bool ok = res && res->status == 200 && res->body.find("\"result\"") != std::string::npos;
    if (ok) ++tally.valid_answered;
    return ok;
  }
  ++tally.malformed;
  switch (kind) {
    case 1:
      return static_cast<bool>(client.Post("/message", R"({"jsonrpc":)", "application/json"));
    case 2:
      return static_cast<bool>(client.Post("/message", {{"Host", "evil.example"}}, valid, "application/json"));
    case 3:
      return static_cast<bool>(client.Post("/message", valid, "text/plain"));
    case 4:
      return static_cast<bool>(client.Post("/message", past_cap, "application/json"));
    case 5:
      return static_cast<bool>(client.Post("/message", deep_id, "application/json"));
    case 6:
      return static_cast<bool>(client.Post("/message", batch, "application/json"));
    default: {
      auto res = client.Post(
          "/message",
          [](size_t offset, httplib::DataSink& sink) {
            if (offset < past_cap.size()) {
              sink.write(past_cap.data() + offset, std::min<size_t>(64 * 1024, past_cap.size() - offset));
            } else {
              sink.done();
            }
            return true;
          },
          "application/json");
      return static_cast<bool>(res);
    }
  }
}

// A client that sends its request head a byte at a time, and connects again when dropped.
void drip(uint16_t port, Clock::time_point until, Tally& tally) {
  const std::string head = "POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  while (Clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      ++tally.slow_connections;
      for (size_t i = 0; Clock::now() < until; i = (i + 1) % head.size()) {
        if (::send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
        for (auto slept = 0ms; slept < kDripInterval && Clock::now() < until; slept += 100ms) {
          std::this_thread::sleep_for(100ms);
        }
      }
    }
    ::close(fd);
  }
}

void BM_McpSoak(benchmark::State& state) {
  // A client still sending a body the server has refused and closed would otherwise end the run.
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<ServerProcess> alone;
  std::unique_ptr<ProgramProcess> program;
  uint16_t port = 0;
  std::function<double()> rss;
  if (const char* binary = std::getenv("QUORIN_MCP_SOAK_PROGRAM")) {
    program = ProgramProcess::start(binary);
    if (!program) {
      state.SkipWithError("the program did not start, or its MCP server did not answer on 36058");
      return;
    }
    port = kProgramPort;
    rss = [pid = program->pid()] { return rss_kib_of(pid); };
  } else {
    if (auto started = ServerProcess::start()) alone.emplace(std::move(*started));
    if (!alone) {
      state.SkipWithError("the server did not start");
      return;
    }
    port = alone->port();
    rss = [&alone] { return alone->rss_kib(); };
  }
  {
    auto warm = client_for(port);
    warm.Get("/health");
  }
  // The program answers before its own start has ended (its windows and pages still load, some
  // 13 MiB more): the memory the load is measured against is the program's once it is still.
  const double rss_before = settled(rss);
  double rss_most = rss_before;
  std::fprintf(stderr, "mcp soak: %.0f s, RSS at 0 s: %.1f MiB\n", static_cast<double>(soak_duration().count()),
               rss_before / 1024);
  Tally tally;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto until = start + soak_duration();
    std::vector<std::thread> threads;
    for (int s = 0; s < kSlowClients; ++s) threads.emplace_back(drip, port, until, std::ref(tally));
    // The slow clients hold their connections before the others start.
    std::this_thread::sleep_for(200ms);
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        auto client = client_for(port);
        client.set_keep_alive(true);
        for (int turn = c; Clock::now() < until; ++turn) {
          if (!send_one(client, turn, tally)) {
            ++tally.failures;
            ++tally.failures_by_kind[static_cast<size_t>(turn % 8)];
          }
        }
      });
    }
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        ++tally.probes;
        auto res = client_for(port).Get("/health");
        if (res && res->status == 200) {
          ++tally.probes_answered;
        } else {
          ++tally.failures;
          ++tally.failures_by_kind[8];
        }
        std::this_thread::sleep_for(kProbeInterval);
      }
    });
    for (auto next = start + kRssInterval; next < until; next += kRssInterval) {
      std::this_thread::sleep_until(next);
      const double now = rss();
      rss_most = std::max(rss_most, now);
      std::fprintf(stderr, "mcp soak: RSS at %.0f s: %.1f MiB\n",
                   std::chrono::duration<double>(Clock::now() - start).count(), now / 1024);
    }
    for (auto& t : threads) t.join();
  }
  // The connections of the load end with it; what the server keeps is measured once they have.
  std::this_thread::sleep_for(kSettle);
  const double rss_after = rss();
  std::fprintf(stderr, "mcp soak: RSS %.0f s after the end: %.1f MiB\n",
               std::chrono::duration<double>(kSettle).count(), rss_after / 1024);
  std::fprintf(stderr, "mcp soak: failures by kind (valid, broken JSON, foreign host, media type, announced past the "
                       "cap, deep id, batch, chunked past the cap, probe):");
  for (const auto& failures : tally.failures_by_kind) std::fprintf(stderr, " %d", failures.load());
  std::fprintf(stderr, "\n");

  auto share = [](int part, int whole) { return whole > 0 ? 100.0 * part / whole : 0.0; };
  state.counters["health_answered_pct"] = share(tally.probes_answered, tally.probes);
  state.counters["valid_answered_pct"] = share(tally.valid_answered, tally.valid);
  state.counters["valid_requests"] = tally.valid.load();
  state.counters["malformed_requests"] = tally.malformed.load();
  state.counters["slow_connections"] = tally.slow_connections.load();
  state.counters["failures"] = tally.failures.load();
  state.counters["server_rss_before_KiB"] = rss_before;
  state.counters["server_rss_most_KiB"] = std::max(rss_most, rss_after);
  state.counters["server_rss_after_KiB"] = rss_after;
  if (tally.failures != 0) {
    const std::string error = std::to_string(tally.failures.load()) + " requests were left without an answer";
    state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_McpSoak)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quorin::mcp
