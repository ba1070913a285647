#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

// The asynchronous runtime: a task pool for short asynchronous work and timers, and a
// separate pool for blocking work (model inference, simulated paste, decoding). A task
// that has to wait for blocking work submits it with `spawn_blocking` and waits on the
// future; blocking work itself never goes to the task pool, so the task pool cannot
// wait on itself.
namespace quorin::rt {

void spawn(std::function<void()> task);

void spawn_blocking_detached(std::function<void()> work);

template <class F>
auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto future = task->get_future();
  spawn_blocking_detached([task] { (*task)(); });
  return future;
}

// Runs `task` on the task pool after `delay`.
void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

// Stops the pools: queued work and pending timers are dropped, running work finishes.
void shutdown();

// True once shutdown has begun: long-running work (downloads) checks it to end early.
bool shutting_down();

}  // namespace quorin::rt
