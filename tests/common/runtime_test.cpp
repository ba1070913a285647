#include "common/runtime.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;

// Blocking work that takes blocking steps runs them in line: many more such jobs than the
// pool has threads all finish (a pool thread that waited for another would exhaust it).
TEST(RuntimeTest, BlockingStepsOfBlockingWorkRunInLine) {
  constexpr int kJobs = 40;
  std::vector<std::future<int>> results;
  for (int i = 0; i < kJobs; ++i) {
    auto p = std::make_shared<std::promise<int>>();
    results.push_back(p->get_future());
    rt::spawn_blocking_detached([p, i] {
      p->set_value(rt::run_blocking([i] {
        std::this_thread::sleep_for(5ms);
        return rt::on_blocking_pool() ? i * 2 : -1;
      }));
    });
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[i].get(), i * 2);
}

// From a thread of its own the work goes to the pool and its result (or error) comes back.
TEST(RuntimeTest, RunBlockingFromAnotherThreadUsesThePool) {
  EXPECT_FALSE(rt::on_blocking_pool());
  EXPECT_TRUE(rt::run_blocking([] { return rt::on_blocking_pool(); }));
  EXPECT_THROW(rt::run_blocking([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
  std::promise<bool> on_task;
  rt::spawn([&] { on_task.set_value(rt::on_blocking_pool()); });
  EXPECT_FALSE(on_task.get_future().get());
}

TEST(RuntimeTest, TimerRunsTaskLater) {
  std::promise<void> fired;
  auto start = std::chrono::steady_clock::now();
  rt::spawn_after(std::chrono::milliseconds(50), [&] { fired.set_value(); });
  fired.get_future().get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// Shutdown in a process of its own: blocking work queued behind a busy blocking pool never
// starts, and a task that waits on it is released, so shutdown returns.
TEST(RuntimeDeathTest, ShutdownReturnsWithBlockingWorkThatNeverStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(30);  // a shutdown that hangs ends the child with SIGALRM
        std::atomic<int> busy{0};
        for (int i = 0; i < 16; ++i) {
          rt::spawn_blocking_detached([&busy] {
            ++busy;
            while (!rt::shutting_down()) std::this_thread::sleep_for(1ms);
          });
        }
        while (busy < 16) std::this_thread::sleep_for(1ms);
        std::promise<void> waiting;
        rt::spawn([&waiting] {
          auto never_started = rt::spawn_blocking([] {});
          waiting.set_value();
          try {
            never_started.get();
          } catch (const std::future_error&) {
          }
        });
        waiting.get_future().wait();
        rt::shutdown();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorin
