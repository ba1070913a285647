#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>

#include <fftw3.h>

namespace quorin::transcribe::features {

// FFTW's planner keeps process-wide tables: plans are made and destroyed under one lock,
// while running a plan needs none.
inline std::mutex& fftw_planner_lock() {
  static std::mutex lock;
  return lock;
}

struct FftBin {
  float r;
  float i;
};
static_assert(sizeof(FftBin) == sizeof(fftwf_complex));

// A real FFT of even length n without scaling, on buffers of its own: forward turns the n
// real samples into their n / 2 + 1 bins, inverse turns such bins back into n samples
// (times n). FFTW serves every length in O(n log n), large prime factors included. The plan
// is chosen from the length alone, so the same length always takes the same arithmetic.
// The plan is made once; `run` may use it on other buffers from any number of threads.
class RealFft {
 public:
  RealFft(size_t n, bool inverse)
      : real_(fftwf_alloc_real(n)), bins_(reinterpret_cast<FftBin*>(fftwf_alloc_complex(n / 2 + 1))) {
    if (!real_ || !bins_) return;
    std::fill(real_, real_ + n, 0.0f);
    std::fill(bins_, bins_ + n / 2 + 1, FftBin{0.0f, 0.0f});
    auto* complex = reinterpret_cast<fftwf_complex*>(bins_);
    const int size = static_cast<int>(n);
    std::lock_guard lock(fftw_planner_lock());
    plan_ = inverse ? fftwf_plan_dft_c2r_1d(size, complex, real_, FFTW_ESTIMATE)
                    : fftwf_plan_dft_r2c_1d(size, real_, complex, FFTW_ESTIMATE);
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft() {
    {
      std::lock_guard lock(fftw_planner_lock());
      if (plan_) fftwf_destroy_plan(plan_);
    }
    fftwf_free(real_);
    fftwf_free(bins_);
  }

  bool ok() const { return plan_ != nullptr; }
  float* real() { return real_; }
  FftBin* bins() { return bins_; }
  // Forward: real() to bins(). Inverse: bins() to real(), leaving bins() undefined.
  void run() { fftwf_execute(plan_); }
  // The forward transform of `real` into `bins`, both from fftwf_alloc_* (aligned as the
  // plan's own buffers are) and of this length; thread-safe.
  void forward(float* real, FftBin* bins) const {
    fftwf_execute_dft_r2c(plan_, real, reinterpret_cast<fftwf_complex*>(bins));
  }

 private:
  float* real_;
  FftBin* bins_;
  fftwf_plan plan_ = nullptr;
};

}  // namespace quorin::transcribe::features
