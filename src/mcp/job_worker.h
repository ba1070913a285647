#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/app_handle.h"
#include "core/command_error.h"
#include "mcp/job_manager.h"
#include "transcribe/media/file_transcribe_command.h"
#include "transcribe/media/file_transcribe_engine.h"

// The background worker of the MCP server: runs the queued jobs of the job table one at a
// time through the shared file-transcription body and removes expired jobs every minute.
//
// Threads: while it runs the worker owns two threads, the job loop and the cleanup loop;
// each job's body runs on the blocking pool, and the job loop waits for "body done or stop",
// so a stop never waits for a transcription: it abandons it (its listener is removed and its
// outcome dropped). start, enqueue, is_running and stop may be called from any thread; the
// state mutex is never held across a wait.
namespace quorin::mcp {

inline constexpr size_t kJobQueueCapacity = 10;
inline constexpr const char* kJobStoppedMessage = "MCP 服务已停止，任务已取消";

// The transcription of one job's file: the transcript, or the error whose message fails it.
using JobBody = std::function<std::expected<transcribe::media::MediaTranscribeResult, CommandError>(
    AppHandle& app, const std::string& file_path)>;

struct JobWorkerOptions {
  JobBody body = transcribe::media::transcribe_media_file_impl;
  std::chrono::milliseconds cleanup_interval = std::chrono::seconds(60);
};

// Handles one "transcribe_progress" payload for the running job: the rounded percent,
// clamped to 0..255, goes to the table (which stores at most 100). A payload that is no
// progress record is ignored.
void apply_progress_event(JobManager& jobs, const std::string& job_id, const Json& payload);

class JobWorker {
 public:
  explicit JobWorker(JobManager& jobs, JobWorkerOptions options = {});
  // Stops a running worker.
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Starts both loops with a new queue and generation; does nothing while running. `app`
  // must outlive the run (until stop_job_worker returns).
  void start_job_worker(AppHandle& app);
  // Hands a job id to the queue without waiting: "not_initialized" while stopped,
  // "queue_full" with kJobQueueCapacity ids waiting, "queue_closed" once stopping began.
  std::expected<void, std::string> enqueue_job(std::string job_id);
  bool is_job_worker_running() const;
  // Ends both loops (abandoning a job in progress) and fails every unfinished job.
  void stop_job_worker();

  struct Channel;

 private:
  struct Run {
    std::shared_ptr<Channel> channel;
    std::thread worker;
    std::thread cleanup;
    uint64_t generation = 0;
  };

  JobManager& jobs_;
  JobWorkerOptions options_;
  mutable std::mutex mutex_;
  std::unique_ptr<Run> run_;
  uint64_t generation_ = 0;
};

// The worker of the process's MCP server, over job_manager().
JobWorker& job_worker();

}  // namespace quorin::mcp
