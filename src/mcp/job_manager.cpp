/*
 * Tracks transcription jobs in memory, from creation until some time after they end. A table holds
 * each job by id, and a separate list holds the ids still waiting, in order of creation; each has
 * its own mutex. Creating a job enters it in both, a move to Running or a failure takes it off the
 * list, and an ended job stays in the table with its result or error until the cleanup finds it
 * too old. Where both mutexes are held at once, the table's is taken first, and new code must keep
 * that order to avoid a deadlock.
 */
#include "mcp/job_manager.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"

namespace quorin::mcp {
namespace {

constexpr const char* kTarget = "quorin_lib::mcp::job_manager";

// Swapping with an empty temporary gives the string's buffer back, whereas clear() would usually
// keep the capacity for as long as the job stays in the table.
void release_path(TranscriptionJob& job) { std::string().swap(job.file_path); }

// getrandom may return fewer bytes than asked, so the loop continues at `filled`. An interrupted
// call matches neither branch and is simply tried again.
void fill_random(std::array<uint8_t, 16>& bytes) {
  size_t filled = 0;
  while (filled < bytes.size()) {
    // Blocks only until the kernel's generator is first seeded.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // The kernel refuses only on a bad buffer; the id must never come from a weaker source.
      std::abort();
    }
  }
}

// Keeps the order of the remaining ids, and does nothing when the id is absent, so callers need
// not check first.
void erase_id(std::vector<std::string>& order, const std::string& job_id) {
  order.erase(std::remove(order.begin(), order.end(), job_id), order.end());
}

}  // namespace

std::string_view job_status_text(JobStatus status) {
  switch (status) {
    case JobStatus::Pending: return "pending";
    case JobStatus::Running: return "running";
    case JobStatus::Completed: return "completed";
    case JobStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, which is reported as failed.
  return "failed";
}

std::string_view job_status_debug(JobStatus status) {
  switch (status) {
    case JobStatus::Pending: return "Pending";
    case JobStatus::Running: return "Running";
    case JobStatus::Completed: return "Completed";
    case JobStatus::Failed: return "Failed";
  }
  return "Failed";
}

std::string new_job_id() {
  std::array<uint8_t, 16> b{};
  fill_random(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

JobManager::JobManager(SteadyClock clock) : clock_(std::move(clock)) {}

// The table entry is made before the queue entry, so an id seen in the queue can already be looked
// up. The two locks are taken one after the other, not nested.
std::string JobManager::create_job(std::string file_path) {
  std::string job_id = new_job_id();
  TranscriptionJob job;
  job.job_id = job_id;
  job.file_path = std::move(file_path);
  job.created_at = clock_();
  {
    std::unique_lock lock(table_mutex_);
    jobs_.insert_or_assign(job_id, std::move(job));
  }
  {
    std::unique_lock lock(queue_mutex_);
    queue_order_.push_back(job_id);
  }
  logging::info(kTarget, "[MCP Job] 创建任务: " + job_id);
  return job_id;
}

// Returns a copy made under the lock, so the caller sees one consistent state that later updates
// do not change.
std::optional<TranscriptionJob> JobManager::get_job(const std::string& job_id) const {
  std::shared_lock lock(table_mutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

void JobManager::update_job_status(const std::string& job_id, JobStatus status) {
  std::unique_lock lock(table_mutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  logging::info(kTarget, fmt::format("[MCP Job] {} 状态更新: {} -> {}", job_id, job_status_debug(it->second.status),
                                     job_status_debug(status)));
  it->second.status = status;
  // Leaving Pending drops the path, so whoever needs file_path has to read it before reporting
  // Running.
  if (status != JobStatus::Pending) release_path(it->second);
  if (status == JobStatus::Running) {
    // Taken while the table lock is still held, so nobody can read the job as Running in the table
    // before its id has left the queue.
    std::unique_lock queue_lock(queue_mutex_);
    erase_id(queue_order_, job_id);
  }
}

void JobManager::update_job_progress(const std::string& job_id, uint8_t progress) {
  std::unique_lock lock(table_mutex_);
  auto it = jobs_.find(job_id);
  // Values above 100 are capped: 130 is stored as 100.
  if (it != jobs_.end()) it->second.progress = std::min<uint8_t>(progress, 100);
}

// Does not touch the queue, since the id was taken out when the job went to Running. An unknown id
// is ignored and its result dropped.
void JobManager::complete_job(const std::string& job_id, std::string result) {
  std::unique_lock lock(table_mutex_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  TranscriptionJob& job = it->second;
  job.status = JobStatus::Completed;
  job.progress = 100;
  job.completed_at = clock_();
  job.result = std::move(result);
  release_path(job);
  logging::info(kTarget, fmt::format("[MCP Job] {} 任务完成", job_id));
}

void JobManager::fail_job(const std::string& job_id, std::string error) {
  {
    std::unique_lock lock(table_mutex_);
    auto it = jobs_.find(job_id);
    if (it != jobs_.end()) {
      TranscriptionJob& job = it->second;
      job.status = JobStatus::Failed;
      job.completed_at = clock_();
      release_path(job);
      // Logged before the next line moves `error` away.
      logging::error(kTarget, fmt::format("[MCP Job] {} 任务失败: {}", job_id, error));
      job.error_message = std::move(error);
    }
  }
  // A job can fail while still waiting, so the id is removed here too, even when the table has no
  // such job.
  std::unique_lock queue_lock(queue_mutex_);
  erase_id(queue_order_, job_id);
}

size_t JobManager::fail_unfinished_jobs(const std::string& message) {
  // One reading serves all the jobs ended here, so they share the same completed_at and reach the
  // retention limit together.
  const SteadyTime now = clock_();
  size_t count = 0;
  {
    std::unique_lock lock(table_mutex_);
    for (auto& [id, job] : jobs_) {
      if (job.status != JobStatus::Pending && job.status != JobStatus::Running) continue;
      logging::warn(kTarget,
                    fmt::format("[MCP Job] 停止时终止未完成任务: {} ({} -> Failed)", id, job_status_debug(job.status)));
      job.status = JobStatus::Failed;
      job.completed_at = now;
      job.error_message = message;
      release_path(job);
      ++count;
    }
  }
  if (count != 0) {
    {
      std::unique_lock queue_lock(queue_mutex_);
      queue_order_.clear();
    }
    logging::info(kTarget, fmt::format("[MCP Job] 已终止 {} 个未完成任务", count));
  }
  return count;
}

// Positions count from 1: with A, B, C waiting, B is at index 1 and gets 2. A job that is running,
// failed or unknown has no position.
std::optional<size_t> JobManager::job_queue_position(const std::string& job_id) const {
  std::shared_lock lock(queue_mutex_);
  auto it = std::find(queue_order_.begin(), queue_order_.end(), job_id);
  if (it == queue_order_.end()) return std::nullopt;
  return static_cast<size_t>(it - queue_order_.begin()) + 1;
}

size_t JobManager::job_queue_length() const {
  std::shared_lock lock(queue_mutex_);
  return queue_order_.size();
}

size_t JobManager::cleanup_expired_jobs() {
  const SteadyTime now = clock_();
  size_t removed = 0;
  {
    std::unique_lock lock(table_mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      const TranscriptionJob& job = it->second;
      const bool finished = job.status == JobStatus::Completed || job.status == JobStatus::Failed;
      bool expired = false;
      if (finished && job.completed_at) {
        // An instant later than the reading counts as no age at all.
        const auto age = now > *job.completed_at ? now - *job.completed_at : SteadyTime::duration::zero();
        // The cast drops fractions and the comparison is strict, so a job goes only once its age
        // is a full second past the limit. At the limit plus 0.9 seconds it still stays.
        expired = std::chrono::duration_cast<std::chrono::seconds>(age).count() > kJobRetentionSecs;
      }
      if (!expired) {
        ++it;
        continue;
      }
      // Must come before the erase, which invalidates `it` and returns the iterator to continue
      // from.
      logging::info(kTarget, "[MCP Job] 清理过期任务: " + it->first);
      it = jobs_.erase(it);
      ++removed;
    }
  }
  if (removed != 0) logging::info(kTarget, fmt::format("[MCP Job] 已清理 {} 个过期任务", removed));
  return removed;
}

JobManager& job_manager() {
  // Never destroyed: threads that outlive main's return may still read it.
  static JobManager* table = new JobManager();
  return *table;
}

}  // namespace quorin::mcp
