// The MCP endpoint under misuse: for 60 s, 20 loopback clients send malformed requests (broken
// JSON, a foreign host, a wrong media type, an announced body past the cap, a chunked body past
// it) mixed with valid ones, 8 clients send their request heads one byte every 8 s, and a probe
// asks "/health" every 500 ms. Reports the share of probes and of valid requests answered (all
// must be), the failures (requests of any kind left without an answer), and the server's
// resident memory before and after.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mcp_bench_server.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 20;
constexpr int kSlowClients = 8;
constexpr auto kDuration = 60s;
constexpr auto kDripInterval = 8s;
constexpr auto kProbeInterval = 500ms;

struct Tally {
  std::atomic<int> probes{0}, probes_answered{0}, valid{0}, valid_answered{0}, malformed{0}, failures{0};
  std::atomic<int> slow_connections{0};
};

httplib::Client client_for(uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  client.set_write_timeout(5);
  return client;
}

// One of the kinds of request, by turn; answers whether it was answered as it should be.
bool send_one(httplib::Client& client, int turn, Tally& tally) {
  static const std::string valid = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  static const std::string past_cap(2 * 1024 * 1024, ' ');
  switch (turn % 6) {
    case 0: {
      ++tally.valid;
      auto res = client.Post("/message", valid, "application/json");
      const bool ok = res && res->status == 200 && res->body.find("\"result\"") != std::string::npos;
      if (ok) ++tally.valid_answered;
      return ok;
    }
    case 1:
      ++tally.malformed;
      return static_cast<bool>(client.Post("/message", R"({"jsonrpc":)", "application/json"));
    case 2:
      ++tally.malformed;
      return static_cast<bool>(client.Post("/message", {{"Host", "evil.example"}}, valid, "application/json"));
    case 3:
      ++tally.malformed;
      return static_cast<bool>(client.Post("/message", valid, "text/plain"));
    case 4:
      ++tally.malformed;
      return static_cast<bool>(client.Post("/message", past_cap, "application/json"));
    default: {
      ++tally.malformed;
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
  auto server = ServerProcess::start();
  if (!server) {
    state.SkipWithError("the server did not start");
    return;
  }
  const uint16_t port = server->port();
  {
    auto warm = client_for(port);
    warm.Get("/health");
  }
  const double rss_before = server->rss_kib();
  Tally tally;
  for (auto _ : state) {
    const auto until = Clock::now() + kDuration;
    std::vector<std::thread> threads;
    for (int s = 0; s < kSlowClients; ++s) threads.emplace_back(drip, port, until, std::ref(tally));
    // The slow clients hold their connections before the others start.
    std::this_thread::sleep_for(200ms);
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        auto client = client_for(port);
        client.set_keep_alive(true);
        for (int turn = c; Clock::now() < until; ++turn) {
          if (!send_one(client, turn, tally)) ++tally.failures;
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
        }
        std::this_thread::sleep_for(kProbeInterval);
      }
    });
    for (auto& t : threads) t.join();
  }
  const double rss_after = server->rss_kib();

  auto share = [](int part, int whole) { return whole > 0 ? 100.0 * part / whole : 0.0; };
  state.counters["health_answered_pct"] = share(tally.probes_answered, tally.probes);
  state.counters["valid_answered_pct"] = share(tally.valid_answered, tally.valid);
  state.counters["valid_requests"] = tally.valid.load();
  state.counters["malformed_requests"] = tally.malformed.load();
  state.counters["slow_connections"] = tally.slow_connections.load();
  state.counters["failures"] = tally.failures.load();
  state.counters["server_rss_before_KiB"] = rss_before;
  state.counters["server_rss_after_KiB"] = rss_after;
  if (tally.failures != 0) {
    const std::string error = std::to_string(tally.failures.load()) + " requests were left without an answer";
    state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_McpSoak)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quorin::mcp
