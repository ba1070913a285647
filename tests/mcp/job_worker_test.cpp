/*
 * Runs the background worker, which takes queued ids one by one, calls a transcription body for
 * each job it finds and writes status, progress and outcome to the job table. A scripted body
 * takes the place of the real work and can hold a run open, so that a full queue or a stop in
 * mid-run is reached on purpose. Real threads are involved, so tests wait on the body's condition
 * variable or poll the table. A job is first created in the table and then queued by id, which
 * works only while the worker runs.
 */
#include "mcp/job_worker.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;
using transcribe::media::MediaTranscribeResult;
using transcribe::media::TranscribeProgress;

// Stands in for the file transcription: a path beginning with "hold" waits until the test
// releases it, "/no/such.wav" fails as a missing file does, anything else succeeds with a
// four-character transcript.
class ScriptedBody {
 public:
  ~ScriptedBody() {
    // Abandoned runs are still waiting: let them end. A run the pool starts only after the
    // test has ended still finds its state, which the body holds.
    release();
    // Taken only after release() has returned, because release() locks the same mutex and a
    // std::mutex cannot be locked twice by one thread.
    std::unique_lock lock(state_->mutex);
    // Each run changes active under this mutex and notifies afterwards, so the last one to leave
    // is sure to wake this wait.
    state_->cv.wait(lock, [&] { return state_->active == 0; });
  }

  JobBody body() {
    // Captures the shared state rather than this, so a copy of the function can still run after
    // the ScriptedBody is gone.
    return [state = state_](AppHandle&, const std::string& path) { return state->run(path); };
  }

  void release() {
    std::lock_guard lock(state_->mutex);
    // Nothing sets the flag back: after one release, later "hold" paths pass straight through as
    // well.
    state_->released = true;
    state_->cv.notify_all();
  }

  // Counts the runs begun so far, including those that have ended. After five seconds it gives up
  // and returns false, so a stuck worker fails the test instead of hanging it.
  bool wait_started(size_t count) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, 5s, [&] { return state_->started.size() >= count; });
  }

  std::vector<std::string> started() {
    std::lock_guard lock(state_->mutex);
    return state_->started;
  }

 private:
  struct State {
    // Holds the lock from start to end except while it waits in cv.wait, which gives the mutex up.
    // That gap is what lets release(), started() and wait_started() work while a run is held.
    std::expected<MediaTranscribeResult, CommandError> run(const std::string& path) {
      std::unique_lock lock(mutex);
      ++active;
      // Recorded before the wait below, so that wait_started() also sees a run that is being held.
      started.push_back(path);
      cv.notify_all();
      if (path.starts_with("hold")) cv.wait(lock, [&] { return released; });
      --active;
      cv.notify_all();
      if (path == "/no/such.wav") {
        // The path goes only into the details. The job is expected to end with the bare message,
        // while the worker's log line carries the debug form of the whole error.
        return std::unexpected(CommandError::make(5010, "error.file.not_found", "文件不存在").with_details(path));
      }
      return MediaTranscribeResult{{}, "今天天气"};
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> started;
    size_t active = 0;
    bool released = false;
  };

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Built with the program's own to_json, so the events have the same shape as real ones; the tests
// vary only the percent.
Json progress_payload(float percent, const std::string& stage = "正在转录 1/2 段...") {
  return transcribe::media::to_json(TranscribeProgress{0, 2, percent, "", stage});
}

// Polls every 10 ms for about five seconds and then asks one last time. The predicate may run many
// times, so it must bear being repeated.
template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

class JobWorkerTest : public ::testing::Test {
 protected:
  // With 60 s between cleanups, the cleanup timer stays out of the way of these short tests.
  JobWorkerTest() : worker(jobs, JobWorkerOptions{body.body(), 60s}) {}

  std::string submit(const std::string& path) {
    // The job has to be in the table before its id is queued: the worker looks it up on taking the
    // id and merely logs one it cannot find.
    std::string id = jobs.create_job(path);
    EXPECT_TRUE(worker.enqueue_job(id)) << path;
    return id;
  }

  // Reads the job without a check, so it is only for ids that are known to be in the table.
  JobStatus status(const std::string& id) { return jobs.get_job(id)->status; }

  test::LogCapture log;
  test::FakeApp app;
  // Declared before the worker, so that the worker stops before the body's runs are let go.
  ScriptedBody body;
  // Must stay above the worker, which writes to this table from its threads and is destroyed
  // first.
  JobManager jobs;
  JobWorker worker;
};

TEST_F(JobWorkerTest, TenIdsWaitWhileAJobRunsAndTheEleventhIsRefused) {
  worker.start_job_worker(app);
  submit("hold-first");
  // Without this wait the first id could still fill one of the ten places, and the last of the ten
  // submits below would be refused.
  ASSERT_TRUE(body.wait_started(1));
  for (int i = 0; i < 10; ++i) submit("hold-" + std::to_string(i));
  const std::string refused = jobs.create_job("/late.wav");
  EXPECT_EQ(worker.enqueue_job(refused), std::unexpected(std::string("queue_full")));
  EXPECT_TRUE(log.contains("[MCP Worker] 任务队列已满"));

  // Once the worker takes the next id there is room for one more.
  body.release();
  // A second run means that the worker has taken another id off the full queue, which frees a
  // place.
  ASSERT_TRUE(body.wait_started(2));
  EXPECT_TRUE(eventually([&] { return worker.enqueue_job(jobs.create_job("/again.wav")).has_value(); }));
}

TEST_F(JobWorkerTest, NothingIsQueuedWhileStopped) {
  EXPECT_FALSE(worker.is_job_worker_running());
  // The id is in no table, yet the answer speaks of the worker: not running is reason enough to
  // refuse. The same refusal after a stop must leave the log unchanged.
  EXPECT_EQ(worker.enqueue_job("x"), std::unexpected(std::string("not_initialized")));
  worker.start_job_worker(app);
  EXPECT_TRUE(worker.is_job_worker_running());
  worker.stop_job_worker();
  EXPECT_FALSE(worker.is_job_worker_running());
  const size_t lines = log.lines().size();
  EXPECT_EQ(worker.enqueue_job("x"), std::unexpected(std::string("not_initialized")));
  EXPECT_EQ(log.lines().size(), lines);
}

// Only a start that takes effect gets a generation number. The refused one uses none up, so the
// start after the stop is number 2, not 3.
TEST_F(JobWorkerTest, ASecondStartKeepsTheRunningWorkerAndEachStartCounts) {
  worker.start_job_worker(app);
  EXPECT_TRUE(log.contains("[MCP Worker] 后台 Worker 已启动, generation=1, queue_capacity=10"));
  worker.start_job_worker(app);
  EXPECT_TRUE(log.contains("[MCP Worker] Worker 已在运行"));
  EXPECT_EQ(log.count_containing("后台 Worker 已启动"), 1u);
  const std::string id = submit("/a.wav");
  EXPECT_TRUE(eventually([&] { return status(id) == JobStatus::Completed; }));

  worker.stop_job_worker();
  EXPECT_TRUE(log.contains("[MCP Worker] 收到停止信号，退出 worker 循环, generation=1"));
  EXPECT_TRUE(log.contains("[MCP Worker] 清理循环收到停止信号, generation=1"));
  EXPECT_TRUE(log.contains("[MCP Worker] Worker 已停止, generation=1"));
  worker.start_job_worker(app);
  EXPECT_TRUE(log.contains("[MCP Worker] 后台 Worker 已启动, generation=2, queue_capacity=10"));
}

TEST_F(JobWorkerTest, OutcomesAreRecordedOneJobAfterTheOther) {
  worker.start_job_worker(app);
  const std::string ghost = "00000000-0000-4000-8000-000000000000";
  // The queue accepts an id without a job behind it; the lookup comes later, when the worker takes
  // it, and the worker then goes on to the next.
  ASSERT_TRUE(worker.enqueue_job(ghost));
  const std::string missing = submit("/no/such.wav");
  const std::string good = submit("/talk.wav");
  // Ids are handled in order, so once the last one is completed the two before it are settled too.
  ASSERT_TRUE(eventually([&] { return status(good) == JobStatus::Completed; }));

  EXPECT_TRUE(log.contains("[MCP Worker] 任务不存在: " + ghost + ", generation=1"));
  auto failed = jobs.get_job(missing);
  EXPECT_EQ(failed->status, JobStatus::Failed);
  EXPECT_EQ(failed->error_message, "文件不存在");
  const CommandError error =
      CommandError::make(5010, "error.file.not_found", "文件不存在").with_details("/no/such.wav");
  EXPECT_TRUE(log.contains("[MCP Worker] 任务 " + missing + " 转录失败: " + error.debug()));
  auto completed = jobs.get_job(good);
  EXPECT_EQ(completed->result, "今天天气");
  EXPECT_EQ(completed->progress, 100);
  // The length is in bytes: four characters of three UTF-8 bytes each make 12.
  EXPECT_TRUE(log.contains("[MCP Worker] 任务 " + good + " 转录成功，文本长度: 12"));
  // The ghost id is absent: without a job there is no path to hand to the body.
  EXPECT_EQ(body.started(), (std::vector<std::string>{"/no/such.wav", "/talk.wav"}));
}

TEST_F(JobWorkerTest, ProgressEventsRoundAndClampThePercent) {
  const std::string id = jobs.create_job("/a.wav");
  // Halves round up, 42.5 to 43 and 0.5 to 1, while 99.4 goes down to 99. Values outside the range
  // are cut to its ends, 180 to 100 and -3 to 0.
  const std::vector<std::pair<float, int>> cases = {{42.5f, 43}, {99.4f, 99}, {180.0f, 100}, {-3.0f, 0}, {0.5f, 1}};
  for (auto [percent, stored] : cases) {
    apply_progress_event(jobs, id, progress_payload(percent));
    EXPECT_EQ(jobs.get_job(id)->progress, stored) << percent;
  }
  // Sets a known value first, so that payloads without a usable percent can be seen to leave it
  // alone.
  apply_progress_event(jobs, id, progress_payload(37.0f));
  for (const Json& other : {Json("37"), Json::object(), Json::array({1, 2}), Json(nullptr)}) {
    apply_progress_event(jobs, id, other);
    EXPECT_EQ(jobs.get_job(id)->progress, 37) << other.dump();
  }
}

TEST_F(JobWorkerTest, AStopAbandonsTheRunningJobAndFailsTheWaitingOnes) {
  worker.start_job_worker(app);
  const std::string running = submit("hold-long");
  ASSERT_TRUE(body.wait_started(1));
  const std::string second = submit("/b.wav");
  const std::string third = submit("/c.wav");
  // A run that has begun is not taken as proof that the table already says Running, so the status
  // is polled.
  ASSERT_TRUE(eventually([&] { return status(running) == JobStatus::Running; }));
  app.emit("transcribe_progress", progress_payload(42.5f));
  // Checked without polling: the event has to be applied by the time emit returns.
  EXPECT_EQ(jobs.get_job(running)->progress, 43);

  // The held run is released only further down, so this call must return without waiting for the
  // body to end.
  worker.stop_job_worker();
  for (const std::string& id : {running, second, third}) {
    auto job = jobs.get_job(id);
    EXPECT_EQ(job->status, JobStatus::Failed) << id;
    EXPECT_EQ(job->error_message, "MCP 服务已停止，任务已取消");
  }
  EXPECT_TRUE(log.contains("[MCP Worker] worker_handle join 异常, generation=1, err=task was cancelled"));
  EXPECT_TRUE(log.contains("[MCP Worker] Worker 停止后已标记 3 个未完成任务为失败, generation=1"));

  // The abandoned run hears nothing more, and its outcome is never recorded.
  app.emit("transcribe_progress", progress_payload(90.0f));
  body.release();
  // An absence cannot be polled for. The pause gives the released run time to end, so that a
  // wrongly recorded outcome would show up.
  std::this_thread::sleep_for(50ms);
  auto job = jobs.get_job(running);
  EXPECT_EQ(job->progress, 43);
  EXPECT_EQ(job->status, JobStatus::Failed);
  // The two waiting paths never reached the body, not even after the release.
  EXPECT_EQ(body.started(), std::vector<std::string>{"hold-long"});
}

TEST_F(JobWorkerTest, StoppingAStoppedWorkerTouchesNoJob) {
  const std::string id = jobs.create_job("/a.wav");
  worker.stop_job_worker();
  EXPECT_TRUE(log.contains("[MCP Worker] Worker 未在运行，跳过停止"));
  EXPECT_EQ(status(id), JobStatus::Pending);
}

TEST(JobWorkerCleanupTest, TheCleanupLoopRemovesExpiredJobsOnItsTimer) {
  SteadyTime now = SteadyTime{} + 100h;
  // The worker's cleanup loop reads the clock from another thread, so the reading and the change
  // below both take this mutex.
  std::mutex clock_mutex;
  JobManager jobs([&] {
    std::lock_guard lock(clock_mutex);
    return now;
  });
  const std::string id = jobs.create_job("/a.wav");
  jobs.complete_job(id, "x");
  {
    std::lock_guard lock(clock_mutex);
    // Just past the limit of 900 whole seconds, so the first cleanup tick, due after 20 ms, can
    // remove the job.
    now += 901s;
  }
  test::FakeApp app;
  ScriptedBody body;
  JobWorker worker(jobs, JobWorkerOptions{body.body(), 20ms});
  worker.start_job_worker(app);
  EXPECT_TRUE(eventually([&] { return !jobs.get_job(id); }));
  worker.stop_job_worker();
}

}  // namespace
}  // namespace quorin::mcp
