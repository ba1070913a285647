/*
 * Checks a job table from creation to expiry through its public calls. Each fixture test gets its
 * own table, a clock moved by hand and a log capture, so times are compared for equality and log
 * lines by their text. A new job joins a waiting line and leaves it when it runs or ends; a
 * finished job stays readable until a cleanup finds it old enough. Tests make a change, then look
 * the job up again by id.
 */
#include "mcp/job_manager.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;

// A steady clock that moves only when the test says so.
struct FakeClock {
  // Starting 10,000 hours after the epoch leaves room to set the clock back: the largest step back
  // here, 5000 s, still gives a time well above zero.
  SteadyTime now = SteadyTime{} + 10'000h;
  SteadyClock source() {
    // The lambda keeps a pointer to this object, so a later change of now is seen at the next
    // reading. The clock must stay where it is for as long as the source is in use.
    return [this] { return now; };
  }
};

class JobManagerTest : public ::testing::Test {
 protected:
  // Must stay above jobs: members are built in this order and destroyed in reverse, so the clock
  // exists when source() is called and outlives the table that reads it.
  FakeClock clock;
  JobManager jobs{clock.source()};
  test::LogCapture log;
};

TEST_F(JobManagerTest, ANewJobIsPendingLastInLineWithAFreshVersion4Id) {
  const std::string first = jobs.create_job("/a.wav");
  const std::string second = jobs.create_job("relative/b.mp3");
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // Upper-case digits do not pass.
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(first, uuid_v4)) << first;
  EXPECT_NE(first, second);

  auto job = jobs.get_job(second);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->file_path, "relative/b.mp3");
  EXPECT_EQ(job->status, JobStatus::Pending);
  EXPECT_EQ(job->progress, 0);
  EXPECT_FALSE(job->result);
  EXPECT_FALSE(job->error_message);
  // Exact equality works because the clock has not moved since the job was created.
  EXPECT_EQ(job->created_at, clock.now);
  EXPECT_FALSE(job->completed_at);
  // Positions count from one, in the order of creation.
  EXPECT_EQ(jobs.job_queue_position(first), 1u);
  EXPECT_EQ(jobs.job_queue_position(second), 2u);
  EXPECT_EQ(jobs.job_queue_length(), 2u);
  EXPECT_TRUE(log.contains("[MCP Job] 创建任务: " + first));
  EXPECT_FALSE(jobs.get_job("nope"));
}

// A client may send megabyte paths; a job keeps its path only while it waits, not for the
// quarter of an hour after it ends.
TEST_F(JobManagerTest, AJobLetsGoOfItsPathOnceItRunsOrEnds) {
  // Three megabytes cannot fit in a string's inline buffer, so the text needs heap memory and the
  // capacity tells later whether that was given back.
  const std::string big(3 * 1024 * 1024, 'p');
  const std::string running = jobs.create_job(big);
  const std::string completed = jobs.create_job(big);
  const std::string failed = jobs.create_job(big);
  const std::string stopped = jobs.create_job(big);
  EXPECT_EQ(jobs.get_job(stopped)->file_path, big);
  jobs.update_job_status(running, JobStatus::Running);
  jobs.complete_job(completed, "text");
  jobs.fail_job(failed, "queue_full");
  // Two jobs are unfinished at this point, the running one and the one still waiting; the other
  // two ended on the lines above.
  jobs.fail_unfinished_jobs("stopped");
  for (const auto& id : {running, completed, failed, stopped}) {
    auto job = jobs.get_job(id);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->file_path.empty());
    // An emptied string can keep its old buffer, as clear() does. Matching the capacity of a fresh
    // string shows that the memory went too, not just the text.
    EXPECT_EQ(job->file_path.capacity(), std::string().capacity());
  }
}

TEST_F(JobManagerTest, IdsDoNotRepeat) {
  std::set<std::string> ids;
  // The set drops duplicates, so one repeated id would leave 1999 entries.
  for (int i = 0; i < 2000; ++i) ids.insert(new_job_id());
  EXPECT_EQ(ids.size(), 2000u);
}

TEST_F(JobManagerTest, RunningLeavesTheQueueOrderAndTheNextMovesUp) {
  const std::string first = jobs.create_job("/a.wav");
  const std::string second = jobs.create_job("/b.wav");
  jobs.update_job_status(first, JobStatus::Running);
  EXPECT_EQ(jobs.get_job(first)->status, JobStatus::Running);
  // A job that runs has no position at all, rather than position zero, though it can still be
  // looked up.
  EXPECT_FALSE(jobs.job_queue_position(first));
  EXPECT_EQ(jobs.job_queue_position(second), 1u);
  EXPECT_EQ(jobs.job_queue_length(), 1u);
  EXPECT_TRUE(log.contains("[MCP Job] " + first + " 状态更新: Pending -> Running"));

  // The same status again is still logged; an unknown id changes nothing.
  jobs.update_job_status(first, JobStatus::Running);
  EXPECT_TRUE(log.contains("[MCP Job] " + first + " 状态更新: Running -> Running"));
  jobs.update_job_status("ghost", JobStatus::Running);
  EXPECT_EQ(jobs.job_queue_length(), 1u);
  EXPECT_EQ(log.count_containing("ghost"), 0u);
}

TEST_F(JobManagerTest, ProgressIsCappedAndChangesEvenFinishedJobs) {
  const std::string id = jobs.create_job("/a.wav");
  // 250 still fits in a uint8_t, so the cast keeps it and the cut to 100 is the table's work. The
  // steps from 100 to 37 to 0 show that progress may also go down.
  for (auto [given, stored] : std::vector<std::pair<int, int>>{{250, 100}, {37, 37}, {0, 0}, {100, 100}}) {
    jobs.update_job_progress(id, static_cast<uint8_t>(given));
    EXPECT_EQ(jobs.get_job(id)->progress, stored) << given;
  }
  jobs.complete_job(id, "text");
  // Completion had set 100, and this late report still lowers it to 5.
  jobs.update_job_progress(id, 5);
  EXPECT_EQ(jobs.get_job(id)->progress, 5);
  jobs.update_job_progress("ghost", 5);
}

TEST_F(JobManagerTest, CompletingSetsAHundredWhileFailingKeepsTheProgress) {
  const std::string done = jobs.create_job("/a.wav");
  const std::string broken = jobs.create_job("/b.wav");
  jobs.update_job_status(done, JobStatus::Running);
  jobs.update_job_progress(done, 80);
  // This job never runs: it takes progress while pending and then fails straight from there.
  jobs.update_job_progress(broken, 80);
  // Moves the clock away from the creation time, so that a completed_at equal to now can only have
  // been read when the job ended.
  clock.now += 5s;
  jobs.complete_job(done, "全文");
  jobs.fail_job(broken, "文件不存在");

  auto completed = jobs.get_job(done);
  EXPECT_EQ(completed->status, JobStatus::Completed);
  EXPECT_EQ(completed->progress, 100);
  EXPECT_EQ(completed->result, "全文");
  EXPECT_EQ(completed->completed_at, clock.now);
  auto failed = jobs.get_job(broken);
  EXPECT_EQ(failed->status, JobStatus::Failed);
  EXPECT_EQ(failed->progress, 80);
  EXPECT_EQ(failed->error_message, "文件不存在");
  EXPECT_EQ(failed->completed_at, clock.now);
  // One job left the line when it started to run, the other when it failed while waiting.
  EXPECT_EQ(jobs.job_queue_length(), 0u);
  EXPECT_TRUE(log.contains("[MCP Job] " + done + " 任务完成"));
  EXPECT_TRUE(log.contains("[MCP Job] " + broken + " 任务失败: 文件不存在"));

  // A later outcome replaces the earlier one.
  jobs.complete_job(done, "第二次");
  EXPECT_EQ(jobs.get_job(done)->result, "第二次");
}

TEST_F(JobManagerTest, FailingAnUnknownIdChangesNothingAndLogsNothing) {
  const std::string id = jobs.create_job("/a.wav");
  jobs.fail_job("ghost", "x");
  EXPECT_EQ(jobs.job_queue_position(id), 1u);
  EXPECT_EQ(log.count_containing("ghost"), 0u);
}

TEST_F(JobManagerTest, StoppingFailsPendingAndRunningJobsAtOneInstant) {
  const std::string finished = jobs.create_job("/done.wav");
  jobs.update_job_status(finished, JobStatus::Running);
  // This job has ended before the stop, so it must be neither counted nor changed: two of the
  // three remain.
  jobs.complete_job(finished, "ok");
  const std::string running = jobs.create_job("/a.wav");
  jobs.update_job_status(running, JobStatus::Running);
  const std::string pending = jobs.create_job("/b.wav");
  clock.now += 42s;

  EXPECT_EQ(jobs.fail_unfinished_jobs("MCP 服务已停止，任务已取消"), 2u);
  for (const std::string& id : {running, pending}) {
    auto job = jobs.get_job(id);
    EXPECT_EQ(job->status, JobStatus::Failed);
    EXPECT_EQ(job->error_message, "MCP 服务已停止，任务已取消");
    EXPECT_EQ(job->completed_at, clock.now);
  }
  EXPECT_EQ(jobs.get_job(finished)->status, JobStatus::Completed);
  EXPECT_EQ(jobs.job_queue_length(), 0u);
  EXPECT_TRUE(log.contains("[MCP Job] 停止时终止未完成任务: " + running + " (Running -> Failed)"));
  EXPECT_TRUE(log.contains("[MCP Job] 停止时终止未完成任务: " + pending + " (Pending -> Failed)"));
  EXPECT_TRUE(log.contains("[MCP Job] 已终止 2 个未完成任务"));

  // A second sweep finds nothing unfinished. The equal line count shows that it then writes no
  // summary either.
  const size_t lines = log.lines().size();
  EXPECT_EQ(jobs.fail_unfinished_jobs("again"), 0u);
  EXPECT_EQ(log.lines().size(), lines);
}

// Age runs from the time a job ended, is cut to whole seconds and must be greater than 900.
TEST_F(JobManagerTest, FinishedJobsLeaveAfterMoreThanNineHundredWholeSeconds) {
  const SteadyTime start = clock.now;
  const std::string older = jobs.create_job("/older.wav");
  jobs.update_job_status(older, JobStatus::Running);
  jobs.complete_job(older, "x");
  // Ending one second later separates the two jobs: at start + 901 s their ages are 901 and 900,
  // so only the older one goes.
  clock.now = start + 1s;
  const std::string newer = jobs.create_job("/newer.wav");
  jobs.fail_job(newer, "x");
  const std::string waiting = jobs.create_job("/waiting.wav");

  // 900.9 s counts as 900 whole seconds.
  clock.now = start + 900'900ms;
  EXPECT_EQ(jobs.cleanup_expired_jobs(), 0u);

  clock.now = start + 901s;
  EXPECT_EQ(jobs.cleanup_expired_jobs(), 1u);
  EXPECT_FALSE(jobs.get_job(older));
  EXPECT_TRUE(jobs.get_job(newer));
  EXPECT_TRUE(log.contains("[MCP Job] 清理过期任务: " + older));
  EXPECT_TRUE(log.contains("[MCP Job] 已清理 1 个过期任务"));

  // However old, an unfinished job stays, and the queue order is not touched.
  clock.now = start + 3600s;
  // The newer job is now 3599 s past its end and goes. The waiting one is as old but never ended,
  // so it has no age to measure.
  EXPECT_EQ(jobs.cleanup_expired_jobs(), 1u);
  EXPECT_FALSE(jobs.get_job(newer));
  EXPECT_TRUE(jobs.get_job(waiting));
  EXPECT_EQ(jobs.job_queue_position(waiting), 1u);
}

TEST_F(JobManagerTest, AFinishingTimeAfterTheReadingCountsAsNoAge) {
  const std::string id = jobs.create_job("/a.wav");
  jobs.complete_job(id, "x");
  // The end now lies 5000 s in the future. The negative age has to count as zero; read as a large
  // unsigned number it would expire the job at once.
  clock.now -= 5000s;
  EXPECT_EQ(jobs.cleanup_expired_jobs(), 0u);
  EXPECT_TRUE(jobs.get_job(id));
}

// The lower-case form and the capitalised one are separate; the capitalised one appears in log
// lines such as "Pending -> Running".
TEST(JobStatusTest, TextAndDebugForms) {
  const std::vector<std::tuple<JobStatus, std::string, std::string>> cases = {
      {JobStatus::Pending, "pending", "Pending"},
      {JobStatus::Running, "running", "Running"},
      {JobStatus::Completed, "completed", "Completed"},
      {JobStatus::Failed, "failed", "Failed"},
  };
  for (const auto& [status, text, debug] : cases) {
    EXPECT_EQ(job_status_text(status), text);
    EXPECT_EQ(job_status_debug(status), debug);
  }
}

}  // namespace
}  // namespace quorin::mcp
