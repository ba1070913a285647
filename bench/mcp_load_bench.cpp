// The MCP endpoint under load: 20,000 "tools/list" and "get_transcription_status" requests
// from 50 concurrent keep-alive loopback clients, bounded in count and in time. Reports the
// requests per second, the 99th-percentile latency, the failed requests (there must be none)
// and the server's resident memory before and after the load (it must stay flat). The server
// runs in a child process of its own, so that its memory is measured alone.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp_bench_server.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr int kRequests = 20'000;
constexpr int kWarmUpRequests = 1'000;
constexpr auto kTimeLimit = 120s;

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
