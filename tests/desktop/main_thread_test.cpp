#include "desktop/main_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

namespace quorin::desktop {
namespace {

// Work handed over from other threads runs on the event-loop thread; after the loop has
// ended nothing waits for it.
TEST(MainThreadTest, HandOverAndShutdown) {
  set_main_thread();
  std::atomic<int> ran{0};
  std::thread([&] { EXPECT_TRUE(post_to_main([&] { ran++; })); }).join();
  EXPECT_EQ(ran, 0);  // queued until the loop runs

  int answer = 0;
  std::thread worker([&] { answer = run_on_main([] { return 42; }, -1); });
  while (answer == 0) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(ran, 1);

  std::thread([&] { EXPECT_TRUE(post_to_main([&] { ran++; })); }).join();
  end_main_thread_work();  // runs what was queued
  EXPECT_EQ(ran, 2);

  std::thread([&] {
    EXPECT_FALSE(post_to_main([&] { ran++; }));
    EXPECT_EQ(run_on_main([] { return 1; }, -1), -1);
  }).join();
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(post_to_main([&] { ran++; }));  // on the event-loop thread it runs at once
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace quorin::desktop
