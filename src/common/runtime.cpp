#include "common/runtime.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace quorin::rt {
namespace {

struct Pools {
  std::unique_ptr<asio::thread_pool> tasks = std::make_unique<asio::thread_pool>(4);
  std::unique_ptr<asio::thread_pool> blocking = std::make_unique<asio::thread_pool>(16);
};

std::mutex g_mutex;
std::atomic<bool> g_shutting_down{false};
std::unique_ptr<Pools> g_pools;
thread_local bool t_on_blocking_pool = false;

Pools& pools() {
  std::lock_guard lock(g_mutex);
  if (!g_pools) g_pools = std::make_unique<Pools>();
  return *g_pools;
}

}  // namespace

void spawn(std::function<void()> task) { asio::post(*pools().tasks, std::move(task)); }

void spawn_blocking_detached(std::function<void()> work) {
  asio::post(*pools().blocking, [work = std::move(work)] {
    struct Mark {
      bool outer = std::exchange(t_on_blocking_pool, true);
      ~Mark() { t_on_blocking_pool = outer; }
    } mark;
    work();
  });
}

bool on_blocking_pool() { return t_on_blocking_pool; }

void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(pools().tasks->get_executor(), delay);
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
  p->tasks->stop();
  p->blocking->stop();
  p->blocking->join();
  // Destroying the stopped pool destroys the work it never started, which breaks the
  // promise of anyone waiting on it.
  p->blocking.reset();
  p->tasks->join();
}

}  // namespace quorin::rt
