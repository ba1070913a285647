#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

// The asynchronous runtime: a task pool for short asynchronous work and timers, a separate
// pool for blocking work (model inference, simulated paste, decoding, downloads), and a small
// pool for work that waits on a remote service (AI requests), so that a silent service holds
// none of the threads that dictation needs: such work queues behind its own kind only.
// A task thread never waits for blocking work: a job that blocks starts on the blocking
// pool (`spawn_blocking_detached`, or a command of RunMode::Blocking) and takes its blocking
// steps there in line through `run_blocking`. Blocking work never goes to the task pool.
namespace quorin::rt {

void spawn(std::function<void()> task);

void spawn_blocking_detached(std::function<void()> work);

namespace detail {
// Hands `f` to `spawn_detached` and returns the future of its result.
template <class F>
auto spawn_with_future(void (*spawn_detached)(std::function<void()>), F f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto future = task->get_future();
  spawn_detached([task] { (*task)(); });
  return future;
}
}  // namespace detail

template <class F>
auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F>> {
  return detail::spawn_with_future(&spawn_blocking_detached, std::move(f));
}

// True on a thread of the blocking pool while it runs blocking work.
bool on_blocking_pool();

// Threads of the network pool; work beyond them waits in its queue.
inline constexpr size_t kNetworkThreads = 4;

void spawn_network_detached(std::function<void()> work);

template <class F>
auto spawn_network(F f) -> std::future<std::invoke_result_t<F>> {
  return detail::spawn_with_future(&spawn_network_detached, std::move(f));
}

// True on a thread of the network pool while it runs.
bool on_network_pool();

// Runs `work` as blocking work and returns its result: in line on a blocking-pool or
// network-pool thread (a pool thread that waited for another could exhaust the pool),
// otherwise on the blocking pool while the caller waits. Never called from a task thread.
// Work dropped at shutdown before it started throws std::future_error here.
template <class F>
auto run_blocking(F work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_blocking_pool() || on_network_pool()) return work();
  if constexpr (std::is_void_v<R>) {
    spawn_blocking(std::move(work)).get();
  } else {
    // The result stays with the caller, which waits for the work to run or be dropped.
    std::optional<R> result;
    spawn_blocking([&result, &work] { result = work(); }).get();
    return std::move(*result);
  }
}

// Runs `task` on the task pool after `delay`.
void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

// Stops the pools: queued work and pending timers are dropped, running work finishes.
// Blocking work that never started is destroyed before the task pool is joined, so a
// caller still waiting on it is released rather than keeping shutdown from returning.
void shutdown();

// True once shutdown has begun: long-running work (downloads) checks it to end early.
bool shutting_down();

}  // namespace quorin::rt
