#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace quorin {

// A process-wide value built on first use. Callers that arrive during a build wait for it;
// a failed build keeps nothing, so the next caller builds again. Once built, the value is
// handed out without taking the lock.
template <class T>
class RetryCell {
 public:
  template <class Build>
  std::expected<std::shared_ptr<T>, std::string> get_or_try_init(Build build) {
    if (auto ready = value_.load(std::memory_order_acquire)) return ready;
    std::lock_guard lock(build_mutex_);
    if (auto ready = value_.load(std::memory_order_acquire)) return ready;
    std::expected<std::shared_ptr<T>, std::string> built = build();
    if (!built) return std::unexpected(std::move(built.error()));
    value_.store(*built, std::memory_order_release);
    return *built;
  }

 private:
  std::mutex build_mutex_;
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace quorin
