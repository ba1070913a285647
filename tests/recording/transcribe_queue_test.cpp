/*
 * Tests the queue that runs recording jobs one after another on a worker thread, mostly through
 * the lines it logs. A test enqueues jobs, holds them back with promises or moves a manual clock,
 * then lets the queue's destructor finish the remaining work. Results are read after that scope
 * has closed, which is why they need no lock. Whatever a job or the clock refers to must therefore
 * outlive the queue.
 */
#include "recording/transcribe_queue.h"

#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime.h"
#include "support/test_env.h"

namespace quorin::recording {
namespace {

constexpr const char* kTarget = "quorin_lib::recording::transcribe_queue";

// A clock that moves only when a test says so.
struct ManualClock {
  std::mutex mutex;
  std::chrono::steady_clock::time_point now{};
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex);
    now += d;
  }
  QueueClock fn() {
    return [this] {
      std::lock_guard lock(mutex);
      return now;
    };
  }
};

// Keeps the lines of the queue's own target, so that logging from elsewhere cannot disturb the
// order checks.
std::vector<std::string> queue_lines(const test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.target == kTarget) out.push_back(line.message);
  return out;
}

TEST(TranscribeQueueTest, JobsRunInOrderAndCountWhatIsPending) {
  test::LogCapture log;
  std::promise<void> release_first;
  std::promise<void> first_started;
  std::vector<int> ran;
  {
    TranscribeQueue queue;
    queue.enqueue("recording.stop_recording_internal", [&]() -> std::expected<void, std::string> {
      first_started.set_value();
      // Holds the worker inside the first job while the second one is enqueued.
      release_first.get_future().wait();
      ran.push_back(1);
      return {};
    });
    // Without this wait, the second job could be enqueued before the first has started, and the
    // expected order of the log lines would not be certain.
    first_started.get_future().wait();
    queue.enqueue("recording.stop_recording_internal", [&]() -> std::expected<void, std::string> {
      ran.push_back(2);
      return {};
    });
    release_first.set_value();
  }  // the destructor lets both jobs finish
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  std::vector<std::string> pendings;
  // The worker's own start and stop lines carry no seq, so this pattern passes over them.
  const std::regex shape(R"(seq=\d+ event=(\w+) pending=(\d+))");
  for (const auto& line : queue_lines(log)) {
    std::smatch m;
    if (std::regex_search(line, m, shape)) pendings.push_back(m[1].str() + ":" + m[2].str());
  }
  // A running job still counts as pending: starting leaves the number alone and finishing lowers
  // it. With the first job running, the second makes it 2, and the two ends take it to 1 and then
  // 0.
  EXPECT_EQ(pendings, (std::vector<std::string>{"enqueued:1", "started:1", "enqueued:2", "finished:1", "started:1",
                                                "finished:0"}));
  const auto lines = queue_lines(log);
  EXPECT_TRUE(log.contains("queue=transcribe event=worker_started"));
  EXPECT_TRUE(log.contains("queue=transcribe seq=1 event=enqueued pending=1 source=recording.stop_recording_internal"));
  EXPECT_EQ(lines.back(), "queue=transcribe event=worker_stopped pending=0 reason=channel_closed");
}

TEST(TranscribeQueueTest, OutcomesAreLoggedAndTheWorkerGoesOn) {
  struct Case {
    // The job takes the clock as an argument because each round of the loop creates a new one.
    std::function<std::expected<void, std::string>(ManualClock&)> job;
    logging::Level level;
    std::string line;
  };
  // A thrown value that is no std::exception has no message, so a fixed text is logged for it. The
  // slow threshold is inclusive: 3000 ms gives a warning and 2999 ms does not. The jobs move the
  // clock themselves, so no real time has to pass.
  const Case cases[] = {
      {[](ManualClock&) -> std::expected<void, std::string> { throw std::runtime_error("boom"); },
       logging::Level::Error, "queue=transcribe seq=1 event=panicked pending=1 elapsed_ms=0 source=s panic=boom"},
      {[](ManualClock&) -> std::expected<void, std::string> { throw 42; }, logging::Level::Error,
       "queue=transcribe seq=1 event=panicked pending=1 elapsed_ms=0 source=s panic=non-string panic payload"},
      {[](ManualClock&) -> std::expected<void, std::string> {
         return std::unexpected(std::string("未检测到语音内容"));
       },
       logging::Level::Error,
       "queue=transcribe seq=1 event=failed pending=1 elapsed_ms=0 source=s error=未检测到语音内容"},
      {[](ManualClock& c) -> std::expected<void, std::string> {
         c.advance(std::chrono::milliseconds(3000));
         return {};
       },
       logging::Level::Warn,
       "queue=transcribe seq=1 event=finished pending=1 elapsed_ms=3000 source=s slow_threshold_ms=3000"},
      {[](ManualClock& c) -> std::expected<void, std::string> {
         c.advance(std::chrono::milliseconds(2999));
         return {};
       },
       logging::Level::Info, "queue=transcribe seq=1 event=finished pending=1 elapsed_ms=2999 source=s"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    ManualClock clock;
    bool next_ran = false;
    {
      TranscribeQueue queue(clock.fn());
      queue.enqueue("s", [&] { return c.job(clock); });
      // This second job runs only if the worker survives how the first one ended.
      queue.enqueue("s", [&]() -> std::expected<void, std::string> {
        next_ran = true;
        return {};
      });
    }
    EXPECT_TRUE(next_ran) << c.line;
    // The level is compared only on the matching line, so found is needed to fail the test when no
    // line matches.
    bool found = false;
    for (const auto& line : log.lines()) {
      if (line.message == c.line) {
        found = true;
        EXPECT_EQ(line.level, c.level) << c.line;
      }
    }
    EXPECT_TRUE(found) << c.line;
  }
}

TEST(TranscribeQueueTest, QueuedMillisecondsComeFromTheClock) {
  test::LogCapture log;
  ManualClock clock;
  std::promise<void> release;
  {
    TranscribeQueue queue(clock.fn());
    // The gate is declared after the queue and so destroyed before it. The job holds its own copy
    // of the shared future, which keeps the state alive while the queue's destructor waits.
    std::shared_future<void> gate = release.get_future().share();
    queue.enqueue("a", [gate]() -> std::expected<void, std::string> {
      gate.wait();
      return {};
    });
    queue.enqueue("b", [] { return std::expected<void, std::string>{}; });
    // Both jobs were enqueued at time zero and b cannot start until the gate opens, so it has
    // waited exactly these 250 ms.
    clock.advance(std::chrono::milliseconds(250));
    release.set_value();
  }
  EXPECT_TRUE(log.contains("queue=transcribe seq=2 event=started pending=1 source=b queued_ms=250"));
}

// A job's blocking steps (model runs, the paste) run on the worker itself: no hand-off to
// the blocking pool and back between the stop and the text.
TEST(TranscribeQueueTest, BlockingStepsOfAJobRunOnTheWorker) {
  std::promise<std::pair<std::thread::id, std::thread::id>> seen;
  {
    TranscribeQueue queue;
    queue.enqueue("a", [&seen]() -> std::expected<void, std::string> {
      const std::thread::id step = rt::run_blocking([] { return std::this_thread::get_id(); });
      seen.set_value({std::this_thread::get_id(), step});
      return {};
    });
  }
  // The queue's destructor has already let the job finish, so the value is there and get() does
  // not block.
  const auto [job, step] = seen.get_future().get();
  EXPECT_EQ(job, step);
}

}  // namespace
}  // namespace quorin::recording
