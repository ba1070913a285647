#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// The serial transcription queue: every stopped recording becomes one job, and a single
// worker thread runs the jobs one after another in the order they were queued, so texts
// reach the focused application in the order the recordings ended. A job that fails or
// throws never stops the worker. Every step is logged as key=value pairs.
//
// Threads: `enqueue` may be called from any thread; the jobs run on the queue's own
// worker thread, where they may block (recognition, the paste): it counts as a thread of
// the blocking pool, so their blocking steps run there in line. Locks: the enqueue lock
// is taken before the channel lock; the worker takes only the channel lock.
namespace quorin::recording {

inline constexpr const char* kQueueName = "transcribe";
inline constexpr std::chrono::milliseconds kSlowJobThreshold{3000};

using QueueJob = std::function<std::expected<void, std::string>()>;
using QueueClock = std::function<std::chrono::steady_clock::time_point()>;

class TranscribeQueue {
 public:
  explicit TranscribeQueue(QueueClock clock = std::chrono::steady_clock::now);
  // Closes the channel, lets the worker finish the jobs already queued and joins it.
  ~TranscribeQueue();
  TranscribeQueue(const TranscribeQueue&) = delete;
  TranscribeQueue& operator=(const TranscribeQueue&) = delete;

  // Numbers, counts, logs and queues the job as one step; returns its number (1 for the
  // first). Never fails towards the caller: a job offered after the channel closed is
  // logged and dropped.
  uint64_t enqueue(const char* source, QueueJob job);

  uint64_t pending() const { return pending_.load(); }

 private:
  struct QueuedJob {
    const char* source;
    QueueJob job;
    uint64_t seq;
    std::chrono::steady_clock::time_point enqueued_at;
  };

  void run_worker();
  // Saturating: a counter at zero stays there, with an Error line.
  uint64_t decrement_pending();

  QueueClock clock_;
  std::mutex enqueue_lock_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> pending_{0};
  std::mutex channel_lock_;
  std::condition_variable channel_ready_;
  std::deque<QueuedJob> channel_;
  bool closed_ = false;
  std::thread worker_;
};

// The process's queue, created with its worker on the first call; it lives until the
// process ends.
uint64_t enqueue_transcription(const char* source, QueueJob job);

// The text of a caught exception: its message when it carries one, else
// "non-string panic payload".
std::string panic_message(std::exception_ptr error);

}  // namespace quorin::recording
