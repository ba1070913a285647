#pragma once

// The load generator of the MCP benchmarks: keep-alive loopback clients posting JSON-RPC
// requests to a server's "/message", bounded in count and in time.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin::bench {

struct LoadResult {
  int sent = 0;
  int failed = 0;
  std::vector<double> latencies_ms;
  double seconds = 0;
};

// The two requests of the load: "tools/list" and "get_transcription_status" of `job_id`.
inline std::vector<std::string> mcp_requests(const std::string& job_id) {
  return {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":)"
          R"("get_transcription_status","arguments":{"job_id":")" +
              job_id + R"("}}})"};
}

// `total` requests to 127.0.0.1:`port`, taking `bodies` in turn, spread over `clients` threads,
// each keeping its connection; stops early when `time_limit` has passed. A request fails
// unless it is answered 200 with a JSON-RPC result.
inline LoadResult run_load(uint16_t port, const std::vector<std::string>& bodies, int total, int clients,
                           std::chrono::seconds time_limit) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::mutex mutex;
  LoadResult result;
  const auto start = Clock::now();
  const auto deadline = start + time_limit;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_connection_timeout(10);
      client.set_read_timeout(10);
      std::vector<double> mine;
      for (int i = next++; i < total && Clock::now() < deadline; i = next++) {
        const std::string& body = bodies[static_cast<size_t>(i) % bodies.size()];
        const auto t0 = Clock::now();
        auto res = client.Post("/message", body, "application/json");
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!res || res->status != 200 || res->body.find("\"result\"") == std::string::npos) ++failed;
      }
      std::lock_guard lock(mutex);
      result.latencies_ms.insert(result.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.sent = static_cast<int>(result.latencies_ms.size());
  result.failed = failed.load();
  return result;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

}  // namespace quorin::bench
