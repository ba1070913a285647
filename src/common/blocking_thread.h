#pragma once

// While a BlockingThreadScope lives, the calling thread counts as one of the runtime's
// blocking pool: `rt::on_blocking_pool()` is true there and `rt::run_blocking` runs in line.
// For a dedicated thread that exists to run blocking work (the transcription queue's
// worker), which gains nothing by handing each blocking step to the pool and waiting.
namespace quorin::rt {

class BlockingThreadScope {
 public:
  BlockingThreadScope();
  ~BlockingThreadScope();
  BlockingThreadScope(const BlockingThreadScope&) = delete;
  BlockingThreadScope& operator=(const BlockingThreadScope&) = delete;

 private:
  bool outer_;
};

}  // namespace quorin::rt
