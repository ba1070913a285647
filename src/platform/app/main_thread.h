#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace quorin::platform {

// Marks the calling thread as the one that runs GTK and WebKit (the event-loop thread).
void set_main_thread();
bool on_main_thread();

// Queues `fn` on the event-loop thread; runs it at once when called there.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the event-loop thread and waits for its result.
template <class F>
auto run_on_main(F fn) -> std::invoke_result_t<F> {
  if (on_main_thread()) return fn();
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace quorin::platform
