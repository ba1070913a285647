/*
 * Carries job ids from a bounded queue to the transcription body and writes each outcome back to
 * the job table. An enqueued id goes into the run's Channel, the job loop takes it out and starts
 * the body on a detached pool task, and the task answers through a BodySlot under the same mutex
 * and condition variable. Every start makes a new Channel, so a body left behind by an earlier run
 * fills a slot of its own and cannot disturb a later run. A stop raises the flag, joins both
 * threads and only then fails what the table still lists as unfinished.
 */
#include "mcp/job_worker.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quoted.h"
#include "common/runtime.h"

namespace quorin::mcp {

namespace media = transcribe::media;

namespace {

constexpr const char* kTarget = "quorin_lib::mcp::job_worker";

using BodyResult = std::expected<media::MediaTranscribeResult, CommandError>;

// The percent taken to the nearest whole number, halves away from zero, within 0..255.
uint8_t clamp_percent(float percent) {
  // NaN is neither below nor above the bounds tested next, so it would reach the cast, which is
  // undefined for it. The bounds keep infinities and large values away from the cast too: 99.5
  // gives 100, -0.4 gives 0 and 300 gives 255.
  if (std::isnan(percent)) return 0;
  const float rounded = std::round(percent);
  if (rounded <= 0.0f) return 0;
  if (rounded >= 255.0f) return 255;
  return static_cast<uint8_t>(rounded);
}

}  // namespace

// What the loops of one run share with the stopper and with an abandoned body.
struct JobWorker::Channel {
  std::mutex mutex;
  // Shared by three waits: the job loop's for an id, its wait for a body's outcome, and the
  // cleanup loop's for the stop. Wake-ups therefore use notify_all; notify_one for a new id could
  // wake just the cleanup loop, and the id would lie unnoticed.
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;     // the queue takes no more ids
  bool stop = false;       // the stop signal
  bool cancelled = false;  // the job loop left a job in progress behind
};

namespace {

// The outcome slot of one body run, guarded by the channel's mutex; a run that was abandoned
// still fills it, and nobody reads it.
struct BodySlot {
  std::optional<BodyResult> outcome;
};

// Turns an exception into an error result. If one escaped, the detached task would never fill the
// slot and the job loop would wait until the next stop.
BodyResult run_body(const JobBody& body, AppHandle& app, const std::string& file_path) {
  try {
    return body(app, file_path);
  } catch (const std::exception& e) {
    return std::unexpected(CommandError::process_failed(e.what()));
  } catch (...) {
    return std::unexpected(CommandError::process_failed("unknown error"));
  }
}

// Runs one job; false when the stop signal came while its body ran (the job is abandoned).
bool process_job(AppHandle& app, JobManager& jobs, const JobBody& body, JobWorker::Channel& channel,
                 const std::shared_ptr<JobWorker::Channel>& shared, const std::string& job_id, uint64_t generation) {
  logging::info(kTarget, fmt::format("[MCP Worker] 开始处理任务: {}, generation={}", job_id, generation));
  // Read before the status becomes Running, because the table keeps the path only until the job
  // starts. An id without a job is skipped, and the loop goes on.
  auto job = jobs.get_job(job_id);
  if (!job) {
    logging::warn(kTarget, fmt::format("[MCP Worker] 任务不存在: {}, generation={}", job_id, generation));
    return true;
  }
  jobs.update_job_status(job_id, JobStatus::Running);
  // Registered before the body starts, so that its first progress event already finds a listener.
  const ListenerId listener = app.listen(
      media::kProgressEvent, [&jobs, job_id](const Json& payload) { apply_progress_event(jobs, job_id, payload); });

  auto slot = std::make_shared<BodySlot>();
  // The task holds its own shares of the slot and the channel, so an abandoned body can still lock
  // and store after this function has returned and the run is gone.
  rt::spawn_blocking_detached([body, &app, path = job->file_path, slot, shared] {
    BodyResult result = run_body(body, app, path);
    // Taken only after the body has ended, so a long transcription blocks neither enqueue_job nor
    // a stop. Storing under the mutex keeps the waiting loop from missing the change between its
    // test and its sleep.
    std::lock_guard lock(shared->mutex);
    slot->outcome = std::move(result);
    shared->cv.notify_all();
  });

  BodyResult outcome;
  {
    std::unique_lock lock(channel.mutex);
    channel.cv.wait(lock, [&] { return channel.stop || slot->outcome.has_value(); });
    // The stop wins even if the outcome has arrived as well. The job then stays Running in the
    // table until stop_job_worker fails it.
    if (channel.stop) {
      channel.cancelled = true;
      lock.unlock();
      app.unlisten(listener);
      return false;
    }
    outcome = std::move(*slot->outcome);
  }

  if (outcome) {
    logging::info(kTarget,
                  fmt::format("[MCP Worker] 任务 {} 转录成功，文本长度: {}", job_id, outcome->full_text.size()));
  } else {
    logging::error(kTarget,
                   fmt::format("[MCP Worker] 任务 {} 转录失败: {}", job_id, log_excerpt(outcome.error().debug())));
  }
  // Comes before the final status, because the table accepts progress whatever the job's status
  // and a later event would still change a finished job's percent.
  app.unlisten(listener);
  if (outcome) {
    jobs.complete_job(job_id, std::move(outcome->full_text));
  } else {
    jobs.fail_job(job_id, outcome.error().message);
  }
  return true;
}

void job_worker_loop(AppHandle& app, JobManager& jobs, const JobBody& body, std::shared_ptr<JobWorker::Channel> channel,
                     uint64_t generation) {
  logging::info(kTarget, fmt::format("[MCP Worker] 开始处理任务队列, generation={}", generation));
  while (true) {
    std::string job_id;
    {
      std::unique_lock lock(channel->mutex);
      channel->cv.wait(lock, [&] { return channel->stop || !channel->queue.empty(); });
      if (channel->stop) {
        logging::info(kTarget, fmt::format("[MCP Worker] 收到停止信号，退出 worker 循环, generation={}", generation));
        break;
      }
      job_id = std::move(channel->queue.front());
      channel->queue.pop_front();
    }
    // An abandoned job ends the loop at once, as a cancelled task would.
    if (!process_job(app, jobs, body, *channel, channel, job_id, generation)) return;
  }
  logging::info(kTarget, fmt::format("[MCP Worker] Worker 循环已结束, generation={}", generation));
}

void job_cleanup_loop(JobManager& jobs, std::shared_ptr<JobWorker::Channel> channel, std::chrono::milliseconds interval,
                      uint64_t generation) {
  std::unique_lock lock(channel->mutex);
  while (true) {
    // A fresh timer after every wake-up.
    if (channel->cv.wait_for(lock, interval, [&] { return channel->stop; })) {
      logging::info(kTarget, fmt::format("[MCP Worker] 清理循环收到停止信号, generation={}", generation));
      break;
    }
    // The cleanup runs without the channel's mutex, so enqueue_job and a finishing body need not
    // wait for the table. A stop raised meanwhile is seen by the next wait, which tests the flag
    // before sleeping.
    lock.unlock();
    jobs.cleanup_expired_jobs();
    lock.lock();
  }
  logging::info(kTarget, fmt::format("[MCP Worker] 清理循环已结束, generation={}", generation));
}

}  // namespace

void apply_progress_event(JobManager& jobs, const std::string& job_id, const Json& payload) {
  auto progress = media::read_transcribe_progress(to_compact_json(payload));
  if (!progress) return;
  // A percent of 45.6 is stored as 46. For 130 the table stores 100, while the trace line shows
  // 130.
  const uint8_t percent = clamp_percent(progress->percent);
  jobs.update_job_progress(job_id, percent);
  logging::trace(kTarget, fmt::format("[MCP Worker] 任务 {} 进度更新: {}% ({})", job_id, percent, progress->stage));
}

JobWorker::JobWorker(JobManager& jobs, JobWorkerOptions options) : jobs_(jobs), options_(std::move(options)) {}

// Destroying a Run whose threads are still joinable would terminate the process. The check spares
// an idle worker the log line that a needless stop writes.
JobWorker::~JobWorker() {
  if (is_job_worker_running()) stop_job_worker();
}

void JobWorker::start_job_worker(AppHandle& app) {
  std::lock_guard lock(mutex_);
  if (run_) {
    logging::warn(kTarget, "[MCP Worker] Worker 已在运行");
    return;
  }
  const uint64_t generation = ++generation_;
  auto run = std::make_unique<Run>();
  run->channel = std::make_shared<Channel>();
  run->generation = generation;
  // std::thread copies its arguments, so the loop has its own body and its own share of the
  // channel; the app and the table are passed by reference and must outlive the thread.
  run->worker = std::thread(job_worker_loop, std::ref(app), std::ref(jobs_), options_.body, run->channel, generation);
  run->cleanup = std::thread(job_cleanup_loop, std::ref(jobs_), run->channel, options_.cleanup_interval, generation);
  run_ = std::move(run);
  logging::info(kTarget, fmt::format("[MCP Worker] 后台 Worker 已启动, generation={}, queue_capacity={}", generation,
                                     kJobQueueCapacity));
}

std::expected<void, std::string> JobWorker::enqueue_job(std::string job_id) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mutex_);
    if (!run_) return std::unexpected(std::string("not_initialized"));
    // The share taken here keeps the channel alive after the state mutex is released. A stop that
    // slips in between closes the channel, and the test below then answers "queue_closed".
    channel = run_->channel;
  }
  enum class Outcome { Queued, Full, Closed } outcome;
  {
    std::lock_guard lock(channel->mutex);
    if (channel->closed) {
      outcome = Outcome::Closed;
    } else if (channel->queue.size() >= kJobQueueCapacity) {
      // Counts waiting ids only. The running job has already left the queue, so a full queue of 10
      // can stand beside an eleventh job in progress.
      outcome = Outcome::Full;
    } else {
      channel->queue.push_back(std::move(job_id));
      outcome = Outcome::Queued;
    }
  }
  switch (outcome) {
    case Outcome::Queued: channel->cv.notify_all(); return {};
    case Outcome::Full:
      logging::warn(kTarget, "[MCP Worker] 任务队列已满");
      return std::unexpected(std::string("queue_full"));
    case Outcome::Closed:
      logging::error(kTarget, "[MCP Worker] 任务队列已关闭");
      return std::unexpected(std::string("queue_closed"));
  }
  return {};
}

bool JobWorker::is_job_worker_running() const {
  std::lock_guard lock(mutex_);
  return run_ != nullptr;
}

void JobWorker::stop_job_worker() {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    // Taking the run out makes this call its sole owner: a second stop at the same time finds
    // nothing and returns without waiting for this one.
    run = std::move(run_);
  }
  if (!run) {
    logging::info(kTarget, "[MCP Worker] Worker 未在运行，跳过停止");
    return;
  }
  const uint64_t generation = run->generation;
  logging::info(kTarget, fmt::format("[MCP Worker] 开始停止 Worker, generation={}", generation));
  {
    // The flags change under the mutex that the loops hold while testing them, so neither loop can
    // go to sleep past the stop.
    std::lock_guard lock(run->channel->mutex);
    run->channel->stop = true;
    // Ids still waiting are dropped with the queue; their jobs are failed below.
    run->channel->closed = true;
    run->channel->queue.clear();
  }
  run->channel->cv.notify_all();

  run->worker.join();
  bool cancelled = false;
  {
    std::lock_guard lock(run->channel->mutex);
    cancelled = run->channel->cancelled;
  }
  if (cancelled) {
    logging::warn(kTarget, fmt::format("[MCP Worker] worker_handle join 异常, generation={}, err=task was cancelled",
                                       generation));
  }
  run->cleanup.join();

  // Runs after both joins, when no loop of this run can touch the table any more. It catches the
  // abandoned job, still Running, as well as the dropped ids, still Pending.
  const size_t failed = jobs_.fail_unfinished_jobs(kJobStoppedMessage);
  if (failed != 0) {
    logging::info(kTarget, fmt::format("[MCP Worker] Worker 停止后已标记 {} 个未完成任务为失败, generation={}", failed,
                                       generation));
  }
  logging::info(kTarget, fmt::format("[MCP Worker] Worker 已停止, generation={}", generation));
}

JobWorker& job_worker() {
  // Never destroyed: its threads are not joined at exit.
  static JobWorker* worker = new JobWorker(job_manager());
  return *worker;
}

}  // namespace quorin::mcp
