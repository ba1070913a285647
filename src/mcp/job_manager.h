#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The table of the MCP transcription jobs, from submission until a quarter of an hour after
// they finish, and the queue order of the jobs still waiting. In memory only.
//
// Threads: any. Two reader-writer locks, the table's and the queue order's; when both are
// held the table's is taken first, and none is held while calling out.
namespace quorin::mcp {

enum class JobStatus { Pending, Running, Completed, Failed };

// "pending", "running", "completed", "failed": the form the status tool answers.
std::string_view job_status_text(JobStatus status);
// "Pending", "Running", "Completed", "Failed": the form of the log lines.
std::string_view job_status_debug(JobStatus status);

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

struct TranscriptionJob {
  std::string job_id;
  // As the client sent it, until the job starts or ends: the worker takes its own copy, and
  // a finished job should not hold a client's megabyte path for its whole retention.
  std::string file_path;
  JobStatus status = JobStatus::Pending;
  uint8_t progress = 0;  // percent, 0 to 100
  std::optional<std::string> result;
  std::optional<std::string> error_message;
  SteadyTime created_at;
  std::optional<SteadyTime> completed_at;
};

// A version-4 UUID from the system's secure random source, lower case, 8-4-4-4-12.
std::string new_job_id();

// A finished job stays this many whole seconds; the next cleanup after that removes it.
inline constexpr int64_t kJobRetentionSecs = 900;

class JobManager {
 public:
  explicit JobManager(SteadyClock clock = std::chrono::steady_clock::now);

  // A pending job at the end of the queue order; returns its id.
  std::string create_job(std::string file_path);
  std::optional<TranscriptionJob> get_job(const std::string& job_id) const;
  // Running also takes the id out of the queue order.
  void update_job_status(const std::string& job_id, JobStatus status);
  // Stores at most 100, whatever the job's status.
  void update_job_progress(const std::string& job_id, uint8_t progress);
  void complete_job(const std::string& job_id, std::string result);
  // Keeps the progress; takes the id out of the queue order even when no job has it.
  void fail_job(const std::string& job_id, std::string error);
  // Fails every pending or running job with one finishing time; returns how many.
  size_t fail_unfinished_jobs(const std::string& message);
  // 1-based place in the queue order.
  std::optional<size_t> job_queue_position(const std::string& job_id) const;
  size_t job_queue_length() const;
  // Removes the finished jobs older than kJobRetentionSecs; returns how many.
  size_t cleanup_expired_jobs();

 private:
  SteadyClock clock_;
  mutable std::shared_mutex table_mutex_;
  std::unordered_map<std::string, TranscriptionJob> jobs_;
  mutable std::shared_mutex queue_mutex_;
  std::vector<std::string> queue_order_;
};

// The process's job table, made on first use; it survives stopping and restarting the server.
JobManager& job_manager();

}  // namespace quorin::mcp
