#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace quorin::desktop {

// Marks the calling thread as the one that runs GTK and WebKit (the event-loop thread).
void set_main_thread();
bool on_main_thread();

// Queues `fn` on the event-loop thread (runs it at once when called there). Returns false,
// dropping `fn`, once the event loop has ended.
bool post_to_main(std::function<void()> fn);

// After the event loop has ended: runs what is still queued and refuses later work, so
// no thread waits for an event loop that will not run again.
void end_main_thread_work();

// Runs `fn` on the event-loop thread and waits for its result; `fallback` when the event
// loop has ended.
template <class F, class R = std::invoke_result_t<F>>
R run_on_main(F fn, R fallback) {
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  if (!post_to_main([task] { (*task)(); })) return fallback;
  return result.get();
}

}  // namespace quorin::desktop
