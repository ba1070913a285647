#include "common/runtime.h"

#include <atomic>
#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace quorin::rt {
namespace {

struct Pools {
  asio::thread_pool tasks{4};
  asio::thread_pool blocking{16};
};

std::mutex g_mutex;
std::atomic<bool> g_shutting_down{false};
std::unique_ptr<Pools> g_pools;

Pools& pools() {
  std::lock_guard lock(g_mutex);
  if (!g_pools) g_pools = std::make_unique<Pools>();
  return *g_pools;
}

}  // namespace

void spawn(std::function<void()> task) { asio::post(pools().tasks, std::move(task)); }

void spawn_blocking_detached(std::function<void()> work) { asio::post(pools().blocking, std::move(work)); }

void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(pools().tasks.get_executor(), delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

bool shutting_down() { return g_shutting_down.load(); }

void shutdown() {
  g_shutting_down = true;
  std::unique_ptr<Pools> p;
  {
    std::lock_guard lock(g_mutex);
    p = std::move(g_pools);
  }
  if (!p) return;
  // Pending timers and queued work are dropped; running work finishes.
  p->tasks.stop();
  p->blocking.stop();
  p->tasks.join();
  p->blocking.join();
}

}  // namespace quorin::rt
