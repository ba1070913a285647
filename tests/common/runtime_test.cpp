#include <gtest/gtest.h>

#include <future>

#include "common/runtime.h"

namespace quorin {
namespace {

// A task can wait on blocking work without starving the task pool.
TEST(RuntimeTest, TasksWaitOnBlockingWork) {
  constexpr int kTasks = 12;
  std::vector<std::future<int>> results;
  for (int i = 0; i < kTasks; ++i) {
    auto p = std::make_shared<std::promise<int>>();
    results.push_back(p->get_future());
    rt::spawn([p, i] { p->set_value(rt::spawn_blocking([i] { return i * 2; }).get()); });
  }
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(results[i].get(), i * 2);
}

TEST(RuntimeTest, TimerRunsTaskLater) {
  std::promise<void> fired;
  auto start = std::chrono::steady_clock::now();
  rt::spawn_after(std::chrono::milliseconds(50), [&] { fired.set_value(); });
  fired.get_future().get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace quorin
