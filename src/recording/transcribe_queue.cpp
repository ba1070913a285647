/*
 * Runs queued jobs one at a time, in order of arrival, on a single worker thread. enqueue numbers
 * a job and puts it in the channel under channel_lock_; run_worker waits on channel_ready_, takes
 * the front job, runs it with the lock released and logs the outcome. pending_ counts waiting jobs
 * plus the running one. Closing the queue refuses new jobs, but the worker still finishes those
 * already in the channel.
 */
#include "recording/transcribe_queue.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/blocking_thread.h"
#include "common/log.h"

namespace quorin::recording {
namespace {

constexpr const char* kTarget = "quorin_lib::recording::transcribe_queue";

// Truncates to whole milliseconds: 1.9 ms is logged as 1.
uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Rethrows the exception to find its type, so error must not be null. Thrown strings are returned
// as they are; other types get a fixed text.
std::string panic_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text;
  } catch (...) {
    return "non-string panic payload";
  }
}

TranscribeQueue::TranscribeQueue(QueueClock clock) : clock_(std::move(clock)) {
  // Started in the body, once every member is initialised, because the worker uses them at once.
  worker_ = std::thread([this] { run_worker(); });
}

TranscribeQueue::~TranscribeQueue() {
  {
    // Set under the lock so the worker cannot miss it between testing its wait condition and going
    // to sleep.
    std::lock_guard lock(channel_lock_);
    closed_ = true;
  }
  channel_ready_.notify_all();
  // Blocks until the running job and all those still queued have finished.
  if (worker_.joinable()) worker_.join();
}

uint64_t TranscribeQueue::enqueue(const char* source, QueueJob job) {
  // Held from numbering to pushing, so concurrent callers' jobs enter the channel in seq order.
  std::lock_guard order(enqueue_lock_);
  const uint64_t seq = ++seq_;
  // Counted before the push; otherwise a fast worker could finish the job and lower the count
  // first.
  const uint64_t pending = ++pending_;
  logging::info(kTarget,
                fmt::format("queue={} seq={} event=enqueued pending={} source={}", kQueueName, seq, pending, source));
  {
    std::lock_guard lock(channel_lock_);
    if (!closed_) {
      channel_.push_back(QueuedJob{source, std::move(job), seq, clock_()});
      channel_ready_.notify_one();
      return seq;
    }
  }
  const uint64_t left = decrement_pending();
  logging::error(kTarget,
                 fmt::format("queue={} seq={} event=failed pending={} source={} reason=enqueue_send_failed error={}",
                             kQueueName, seq, left, source, "sending on a closed channel"));
  // A refused job still returns its number, so the caller learns of the refusal only through the
  // log.
  return seq;
}

uint64_t TranscribeQueue::decrement_pending() {
  uint64_t value = pending_.load();
  while (value != 0) {
    // A failed exchange reloads value, and the loop tests it for zero again. The count therefore
    // never wraps below 0.
    if (pending_.compare_exchange_weak(value, value - 1)) return value - 1;
  }
  logging::error(kTarget, fmt::format("queue={} event=failed reason=pending_underflow_prevented", kQueueName));
  return 0;
}

void TranscribeQueue::run_worker() {
  // The jobs' blocking steps (model runs, the paste) run here in line, without a hand-off.
  rt::BlockingThreadScope blocking;
  logging::info(kTarget, fmt::format("queue={} event=worker_started", kQueueName));
  for (;;) {
    QueuedJob queued;
    {
      std::unique_lock lock(channel_lock_);
      channel_ready_.wait(lock, [&] { return closed_ || !channel_.empty(); });
      // Empty after the wait means closed as well, so the worker leaves only when the channel is
      // drained.
      if (channel_.empty()) break;
      // Moved out so that the lock is free while the job runs and enqueue does not wait for it.
      queued = std::move(channel_.front());
      channel_.pop_front();
    }
    logging::info(kTarget,
                  fmt::format("queue={} seq={} event=started pending={} source={} queued_ms={}", kQueueName, queued.seq,
                              pending_.load(), queued.source, whole_ms(clock_() - queued.enqueued_at)));
    const auto started = clock_();
    std::expected<void, std::string> outcome;
    std::string panic;
    bool panicked = false;
    try {
      outcome = queued.job();
    } catch (...) {
      // Caught here because an exception leaving the thread would terminate the process; the
      // worker goes on with the next job.
      panicked = true;
      panic = panic_message(std::current_exception());
    }
    const auto elapsed = clock_() - started;
    const uint64_t elapsed_ms = whole_ms(elapsed);
    const uint64_t pending = decrement_pending();
    // Tested first: after an exception outcome still holds its initial success value.
    if (panicked) {
      logging::error(kTarget, fmt::format("queue={} seq={} event=panicked pending={} elapsed_ms={} source={} panic={}",
                                          kQueueName, queued.seq, pending, elapsed_ms, queued.source, panic));
    } else if (!outcome) {
      logging::error(kTarget, fmt::format("queue={} seq={} event=failed pending={} elapsed_ms={} source={} error={}",
                                          kQueueName, queued.seq, pending, elapsed_ms, queued.source, outcome.error()));
    } else if (elapsed >= kSlowJobThreshold) {
      logging::warn(
          kTarget, fmt::format("queue={} seq={} event=finished pending={} elapsed_ms={} source={} slow_threshold_ms={}",
                               kQueueName, queued.seq, pending, elapsed_ms, queued.source, kSlowJobThreshold.count()));
    } else {
      logging::info(kTarget, fmt::format("queue={} seq={} event=finished pending={} elapsed_ms={} source={}",
                                         kQueueName, queued.seq, pending, elapsed_ms, queued.source));
    }
  }
  logging::warn(kTarget, fmt::format("queue={} event=worker_stopped pending={} reason=channel_closed", kQueueName,
                                     pending_.load()));
}

// The first call creates the queue and starts its worker; initialisation of the static is
// thread-safe.
uint64_t enqueue_transcription(const char* source, QueueJob job) {
  // Never destroyed: the worker serves the whole process and must not be joined at exit
  // while a job may still be blocked in recognition or a paste.
  static TranscribeQueue* queue = new TranscribeQueue();
  return queue->enqueue(source, std::move(job));
}

}  // namespace quorin::recording
