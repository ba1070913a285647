#include "common/runtime.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "common/blocking_thread.h"

namespace quorin::rt {
namespace {

struct Pools {
  std::unique_ptr<asio::thread_pool> tasks = std::make_unique<asio::thread_pool>(4);
  std::unique_ptr<asio::thread_pool> blocking = std::make_unique<asio::thread_pool>(16);
  std::unique_ptr<asio::thread_pool> network = std::make_unique<asio::thread_pool>(kNetworkThreads);
};

std::mutex g_mutex;
std::atomic<bool> g_shutting_down{false};
std::unique_ptr<Pools> g_pools;
thread_local bool t_on_blocking_pool = false;
thread_local bool t_on_network_pool = false;

Pools& pools() {
  std::lock_guard lock(g_mutex);
  if (!g_pools) g_pools = std::make_unique<Pools>();
  return *g_pools;
}

bool& blocking_flag() { return t_on_blocking_pool; }
bool& network_flag() { return t_on_network_pool; }

// Runs `work` on `pool` with the flag that `flag` names set on the running thread meanwhile
// (called there, it gives that thread's own).
void post_marked(asio::thread_pool& pool, bool& (*flag)(), std::function<void()> work) {
  asio::post(pool, [flag, work = std::move(work)] {
    struct Mark {
      bool& set;
      bool outer = std::exchange(set, true);
      ~Mark() { set = outer; }
    } mark{flag()};
    work();
  });
}

}  // namespace

void spawn(std::function<void()> task) { asio::post(*pools().tasks, std::move(task)); }

void spawn_blocking_detached(std::function<void()> work) {
  post_marked(*pools().blocking, &blocking_flag, std::move(work));
}

bool on_blocking_pool() { return t_on_blocking_pool; }

BlockingThreadScope::BlockingThreadScope() : outer_(std::exchange(t_on_blocking_pool, true)) {}

BlockingThreadScope::~BlockingThreadScope() { t_on_blocking_pool = outer_; }

void spawn_network_detached(std::function<void()> work) {
  post_marked(*pools().network, &network_flag, std::move(work));
}

bool on_network_pool() { return t_on_network_pool; }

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
  p->network->stop();
  p->blocking->stop();
  // Network work ends early once shutdown has begun (its transfers check for it).
  // Destroying a stopped pool destroys the work it never started, which breaks the promise
  // of anyone waiting on it: blocking work waiting for network work is released first.
  p->network->join();
  p->network.reset();
  p->blocking->join();
  p->blocking.reset();
  p->tasks->join();
}

}  // namespace quorin::rt
